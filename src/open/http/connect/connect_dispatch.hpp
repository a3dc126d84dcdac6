#pragma once
// What the Connect services hand to their dispatch stages, and the stages themselves. The
// handler offers every call to early, then middle, then late; the first stage that returns a
// reply has handled the method completely, whatever the reply's status. A stage returns
// nothing only when it did nothing, so the next stage may take the call.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/runtime/runtime.hpp"
#include "open/http/server/router_message.hpp"

namespace vq::http {

struct AppState;

struct ConnectRequest {
  nlohmann::json request;  // the decoded request (any JSON type); each stage gets its own copy
  std::shared_ptr<AppState> state;
  std::string method_key;  // the normalised method name, a trailing "async" kept
  std::string method;      // the key with one trailing "async" removed
  std::string body;        // the raw request body, unchanged
};

rt::Task<std::optional<Response>> connect_dispatch_early(ConnectRequest req);
rt::Task<std::optional<Response>> connect_dispatch_middle(ConnectRequest req);
rt::Task<std::optional<Response>> connect_dispatch_late(ConnectRequest req);

}  // namespace vq::http
