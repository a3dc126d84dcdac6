#pragma once
// The frame every team handler shares: the token guard, the JSON body, and blocking work whose
// failure text is answered as the REST error of its code.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "open/http/server/router.hpp"

namespace vq::http {

// The refusal of a POST route: the token (headers and cookie only), then the body as one JSON
// value. Nothing when the request may go on, with `body` set.
std::optional<Response> read_team_post(const Request& req, nlohmann::json& body);
// Runs `work` on the blocking pool under `label`; its value is answered with `status`, a failure
// through error_json_response.
Task<Response> answer_blocking(std::string label, std::function<nlohmann::json()> work, unsigned status = 200);
// The same, handing the value to `after` (on the handler's task) before it is answered.
Task<Response> answer_blocking_then(std::string label, std::function<nlohmann::json()> work,
                                    std::function<void(const nlohmann::json&)> after, unsigned status = 200);

}  // namespace vq::http
