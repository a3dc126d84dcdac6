#pragma once
// The body of the plugin host functions `http-request` and `http-stream`: a guest's request is
// checked against the extension's network permissions, gets the call's credential placed where
// the guest wrote "{{credential}}", is sent on libcurl with redirects followed (and re-checked)
// by this code, and comes back with the credential masked. Results are values, never
// exceptions: a failure is the message the guest receives as its error string.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/extension/network_permissions.hpp"

namespace vq::plugin {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct FormPart {
  std::string name;
  std::string value;  // text, or "media://" + handle
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// The guest's `request` record.
struct HttpRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;
  std::optional<std::variant<std::string, std::vector<FormPart>>> body;  // text | multipart
  std::optional<std::uint32_t> timeout_ms;
};

// One medium a call may send by handle in a multipart body.
struct MediaHandleEntry {
  std::variant<std::string, std::filesystem::path> content;  // inline bytes | file
  std::string handle;
  std::string media_type;
  std::string file_name;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;
  std::string body;
};

// The body of an `http-stream` response, read by the guest as it arrives. `read` gives up to
// `max` bytes (never more), an empty string only when `max` is 0, and std::nullopt at the end
// of the body (also after a read failure, which is logged, not returned). `cancel` drops the
// current chunk and ends the stream. Destroying the stream drops the response.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  virtual rt::Task<std::optional<std::string>> read(std::size_t max) = 0;
  virtual void cancel() = 0;
};

// The most of an answer's body that is held in memory whole (a guest's http-request, a channel
// connector's request); past it the transfer ends with the bounded-answer text.
inline constexpr std::size_t kWholeAnswerBound = std::size_t{64} << 20;

struct HttpStreamResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;
  std::unique_ptr<HttpBodyStream> body;
};

template <class T>
using HttpResult = std::variant<T, std::string>;  // value | error message (already masked)

class PluginHttpClients;  // the default, loopback and provider-proxy clients (libcurl)

// What the host functions read from one plugin call's store; built once per call.
struct PluginHttpContext {
  extension::NetworkPermissions network;
  std::optional<std::string> credential;
  // False for channel connectors: what they send is the users' text, where "{{credential}}" is
  // just text and no credential is ever substituted.
  bool credential_placeholder = true;
  std::optional<std::string> allowed_base_url;
  std::optional<std::string> provider_proxy;
  std::vector<MediaHandleEntry> media_handles;
  std::shared_ptr<PluginHttpClients> clients;
};

// Built once per runtime; never uses a client-side redirect.
std::shared_ptr<PluginHttpClients> build_plugin_http_clients();

rt::Task<HttpResult<HttpResponse>> plugin_http_request(std::shared_ptr<PluginHttpContext> context,
                                                       HttpRequest request);
rt::Task<HttpResult<HttpStreamResponse>> plugin_http_stream(std::shared_ptr<PluginHttpContext> context,
                                                            HttpRequest request);

// An exchange whose request is prepared and already handed to the HTTP engine, or the failure
// of that: made on the thread that asks, so the request leaves without waiting for a runtime
// thread to wake; the answer is awaited on the runtime. Dropping it cancels the exchange.
struct StartedHttpExchange;
struct StartedHttpExchangeDelete {
  void operator()(StartedHttpExchange* started) const noexcept;
};
using StartedHttp = std::unique_ptr<StartedHttpExchange, StartedHttpExchangeDelete>;
StartedHttp start_plugin_http(std::shared_ptr<PluginHttpContext> context, HttpRequest request);
// What plugin_http_request and plugin_http_stream answer, for an exchange started above.
rt::Task<HttpResult<HttpResponse>> finish_plugin_http_request(StartedHttp started);
rt::Task<HttpResult<HttpStreamResponse>> finish_plugin_http_stream(StartedHttp started);

// Every occurrence of the trimmed credential replaced by "***"; unchanged without one.
std::string redact_credential(std::string text, const std::optional<std::string>& credential);

}  // namespace vq::plugin
