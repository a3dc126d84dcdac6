#include "open/http/rest/team_reflection.hpp"

#include <nlohmann/json.hpp>

#include "biz/daily_reflection/daily_reflection.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "open/http/app_state.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http {
namespace {

constexpr std::string_view kLogTarget = "velquined_open::http::team::reflection";
constexpr std::string_view kEvent = "team.reflect";

std::optional<std::uint64_t> context_window_of(const nlohmann::json& body) {
  const auto it = body.find("maxContextTokens");
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;  // negative or not an integer
  return it->get<std::uint64_t>();
}

}  // namespace

Task<Response> team_reflect_handler(std::shared_ptr<AppState> state, Request req) {
  if (auto refused = require_auth_token(req.headers, QueryMap{})) co_return std::move(*refused);
  nlohmann::json body;
  try {
    body = parse_json_body(req.body);
  } catch (const Error& e) {
    co_return error_json_response(e.what());
  }
  auto service = state ? state->daily_reflection : nullptr;
  if (!service) co_return error_json_response("[UNAVAILABLE] daily reflection is not initialized");

  reflection::ReflectionRunRequest request;
  request.team_id = trimmed_string_field(body, "teamId");
  request.agent_id = trimmed_string_field(body, "agentId");
  log::info(kLogTarget, "team|rest_reflect|Start",
            {{"event", kEvent}, {"team_id", request.team_id}, {"agent_id", request.agent_id}});
  if (body.is_object()) {
    if (const auto date = body.find("date"); date != body.end() && date->is_string()) request.reflection_date = *date;
    request.context_window = context_window_of(body);
  }
  // A manual run reflects on something whenever the agent has sessions.
  request.force = true;

  std::optional<reflection::ReflectionRunReceipt> receipt;
  std::string failure;
  try {
    receipt = co_await reflection::run_agent_reflection(service, request);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!receipt && failure.empty()) failure = "manual reflection did not run";
  if (!failure.empty()) {
    log::warn(kLogTarget, "team|rest_reflect|Fail",
              {{"event", kEvent}, {"team_id", request.team_id}, {"agent_id", request.agent_id}, {"error", failure}});
    co_return error_json_response(failure);
  }
  log::info(kLogTarget, "team|rest_reflect|Success",
            {{"event", kEvent}, {"team_id", request.team_id}, {"agent_id", request.agent_id}});
  nlohmann::ordered_json out;
  out["reflectionSessionId"] = receipt->reflection_session_id;
  out["agentId"] = request.agent_id;
  out["sourceSessionCount"] = receipt->source_session_count;
  out["chunkCount"] = std::max<std::uint64_t>(receipt->chunk_count, 1);
  out["totalChars"] = receipt->total_chars;
  co_return json_text_response(200, out.dump());
}

}  // namespace vq::http
