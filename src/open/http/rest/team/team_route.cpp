#include "open/http/rest/team/team_route.hpp"

#include "common/error.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http {

using nlohmann::json;

std::optional<Response> read_team_post(const Request& req, json& body) {
  if (auto refused = require_auth_token(req.headers, QueryMap{})) return refused;
  try {
    body = parse_json_body(req.body);
  } catch (const Error& e) {
    return error_json_response(e);
  }
  return std::nullopt;
}

Task<Response> answer_blocking_then(std::string label, std::function<json()> work,
                                    std::function<void(const json&)> after, unsigned status) {
  std::optional<Error> failure;
  json out;
  try {
    out = co_await run_blocking_io(std::move(label), std::move(work));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  if (after) after(out);
  co_return json_response_with_status(status, out);
}

Task<Response> answer_blocking(std::string label, std::function<json()> work, unsigned status) {
  return answer_blocking_then(std::move(label), std::move(work), nullptr, status);
}

}  // namespace vq::http
