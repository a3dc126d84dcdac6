#include "open/http/handlers/stubs.hpp"

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "common/util/time.hpp"
#include "open/http/auth.hpp"
#include "open/http/connect_reply.hpp"
#include "open/http/router_replies.hpp"

namespace vq::http::handlers {
namespace {

std::string not_available(const Request& req) {
  return error_text("UNAVAILABLE", req.method + " " + std::string(req.path()) + " is not available yet");
}

Response connect_json(unsigned status, std::string body) {
  Response res = json_text_response(status, std::move(body));
  res.headers.set("connect-protocol-version", "1");
  return res;
}

}  // namespace

Response connect_default_reply(std::string_view method_segment) {
  const std::string m = ascii_lower(method_segment);
  const auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("skill") && (has("list") || has("refresh"))) return connect_json(200, "[]");
  if (has("module") && has("list")) return connect_json(200, R"({"loadedToolModules":[],"modules":[]})");
  if (has("list")) return connect_json(200, "[]");
  if (has("get")) return connect_json(200, R"({"items":[]})");
  return connect_json(200, R"({"success":true})");
}

Task<Response> health(std::shared_ptr<AppState>, Request) {
  co_return json_text_response(200, R"({"status":"ok","timestampUnixMs":)" + std::to_string(unix_ms()) + "}");
}

Task<Response> rest_unavailable(std::shared_ptr<AppState>, Request req) {
  if (auto refused = require_auth_token(req.headers, req.query())) co_return std::move(*refused);
  co_return error_json_response(not_available(req));
}

Task<Response> open_unavailable(std::shared_ptr<AppState>, Request req) { co_return error_json_response(not_available(req)); }

Task<Response> rpc_three_segment(std::shared_ptr<AppState>, Request) { co_return json_text_response(200, "{}"); }

Task<Response> connect_service(std::shared_ptr<AppState>, Request req) {
  if (!check_request_token(req.headers, req.query()))
    co_return connect_unauthenticated();
  co_return connect_default_reply(req.param("method"));
}

Task<Response> compaction_unavailable(std::shared_ptr<AppState>, Request req) {
  if (!check_request_token(req.headers, req.query())) co_return compaction_unauthorized();
  co_return compaction_error_from_message(not_available(req));
}

}  // namespace vq::http::handlers
