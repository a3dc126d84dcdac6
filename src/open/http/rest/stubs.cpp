#include "open/http/rest/stubs.hpp"

#include "common/error.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::handlers {
namespace {

std::string not_available(const Request& req) {
  return error_text("UNAVAILABLE", req.method + " " + std::string(req.path()) + " is not available yet");
}

}  // namespace

Task<Response> rest_unavailable(std::shared_ptr<AppState>, Request req) {
  if (auto refused = require_auth_token(req.headers, req.query())) co_return std::move(*refused);
  co_return error_json_response(not_available(req));
}

}  // namespace vq::http::handlers
