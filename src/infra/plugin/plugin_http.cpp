#include "infra/plugin/plugin_http.hpp"

#include "common/util/unicode.hpp"

namespace vq::plugin {

class PluginHttpClients {};

std::shared_ptr<PluginHttpClients> build_plugin_http_clients() { return std::make_shared<PluginHttpClients>(); }

rt::Task<HttpResult<HttpResponse>> plugin_http_request(std::shared_ptr<PluginHttpContext> context,
                                                       HttpRequest request) {
  (void)context;
  (void)request;
  co_return std::string("[UNAVAILABLE] plugin HTTP is not built yet");
}

rt::Task<HttpResult<HttpStreamResponse>> plugin_http_stream(std::shared_ptr<PluginHttpContext> context,
                                                            HttpRequest request) {
  (void)context;
  (void)request;
  co_return std::string("[UNAVAILABLE] plugin HTTP is not built yet");
}

std::string redact_credential(std::string text, const std::optional<std::string>& credential) {
  if (!credential) return text;
  const std::string_view secret = trim(*credential);
  if (secret.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += "***";
    from = at + secret.size();
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace vq::plugin
