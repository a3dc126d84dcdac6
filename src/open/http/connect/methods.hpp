#pragma once
// The Connect method table. Every method is one entry: its names (the first its own, the rest
// aliases, all as normalised keys), its handler, its flags and its stage. One map built at
// start-up finds the entry of a call; a name registered twice stops the build. A call whose
// method has no entry gets one of the default replies (connect_default_reply).
//
// Adding a method: write its handler beside its resource's others (handlers.hpp) and add one
// entry to the table in methods.cpp.
#include "common/runtime/runtime.hpp"
#include "domain/session/model_selection.hpp"
#include "open/http/server/router_message.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vq::http {

struct AppState;
class ConnectTaskService;
struct ConnectMethodName;

struct ConnectRequest {
  nlohmann::json request;  // the decoded request (any JSON type)
  std::shared_ptr<AppState> state;
  std::string method_key;  // the normalised method name, a trailing "async" kept
  std::string method;      // the key with one trailing "async" removed
  std::string body;        // the raw request body, unchanged
  // Set before the handler runs for a method flagged `model_target`.
  std::optional<ModelSelection> model_target = std::nullopt;
  std::shared_ptr<const ConnectTaskService> tasks = nullptr;  // the task methods' service
};

// The order in which the methods were once offered a call, kept as data: with every name in
// one map it no longer decides which entry answers.
enum class ConnectStage { early, middle, late };

// Awaited on the runtime.
using ConnectAsyncHandler = rt::Task<Response> (*)(ConnectRequest);
// Run on the blocking pool with the request and the state; builds the whole reply.
using ConnectBlockingHandler = Response (*)(const nlohmann::json&, const std::shared_ptr<AppState>&);

// Exactly one of the two is set; which one says whether the method blocks.
struct ConnectMethodHandler {
  ConnectMethodHandler(ConnectAsyncHandler run) : run(run) {}            // NOLINT(google-explicit-constructor)
  ConnectMethodHandler(ConnectBlockingHandler body) : blocking(body) {}  // NOLINT(google-explicit-constructor)
  ConnectAsyncHandler run = nullptr;
  ConnectBlockingHandler blocking = nullptr;
};

struct ConnectMethodFlags {
  // The "…Async" spelling (GetSessionsAsync) also reaches the method.
  bool async_suffix = false;
  // The call needs an extension id ("id", "extensionId" or "extension_id") before any work
  // starts; without one it answers 400 "Extension id is required".
  bool extension_id = false;
  // The request's model target is read first (a malformed one is the reply) and the provider's
  // model list refreshed; the handler finds the target in ConnectRequest::model_target.
  bool model_target = false;
};

struct ConnectMethod {
  ConnectStage stage;
  std::vector<std::string_view> names;
  ConnectMethodHandler handler;
  ConnectMethodFlags flags = {};
};

// The method table, in stage order.
std::span<const ConnectMethod> connect_method_table();

// Names to entries. Throws std::logic_error when a name is registered twice, is empty, is not a
// normalised key or ends in "async" (the suffix is a flag, not a name).
class ConnectMethodMap {
 public:
  explicit ConnectMethodMap(std::span<const ConnectMethod> table);
  // The entry a call reaches: by its key, else by its method without the suffix when the entry
  // takes the suffix. Null when none.
  const ConnectMethod* find(std::string_view key, std::string_view method) const;
  std::size_t size() const { return by_name_.size(); }

 private:
  std::unordered_map<std::string_view, const ConnectMethod*> by_name_;
};

// The map of connect_method_table(), built on the first call (the route table calls it at
// start-up).
const ConnectMethodMap& connect_method_map();

// Runs the call's method. Nothing when no entry takes the call or, with `only`, when the entry
// belongs to another stage.
rt::Task<std::optional<Response>> connect_dispatch(ConnectRequest req, std::optional<ConnectStage> only = std::nullopt);

// The answers of methods nobody knows, tested in order against the lower-cased path segment:
// the first entry whose words all occur, and one of whose `any_of` words when it has some,
// answers; a segment no entry takes answers {"success":true}.
struct ConnectDefaultReply {
  std::string_view name;
  std::vector<std::string_view> all_of;
  std::vector<std::string_view> any_of;
  nlohmann::json (*reply)();
};
std::span<const ConnectDefaultReply> connect_default_replies();

}  // namespace vq::http
