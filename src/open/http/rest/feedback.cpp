#include "open/http/rest/feedback.hpp"

#include "biz/feedback/tool_feedback_service.hpp"
#include "common/error.hpp"
#include "common/json/strict.hpp"
#include "common/log/log.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/json_body.hpp"
#include "open/http/rest/list_limit.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace vq::http {
namespace {

struct FeedbackResolveRequest {
  std::string feedbackId;
  std::string resolution;
};

}  // namespace
}  // namespace vq::http

namespace vq::json {
template <>
struct Record<http::FeedbackResolveRequest> {
  using T = http::FeedbackResolveRequest;
  static constexpr std::string_view name = "FeedbackResolveRequest";
  static constexpr auto fields = std::tuple{req("feedbackId", &T::feedbackId), req("resolution", &T::resolution)};
};
}  // namespace vq::json

namespace vq::http {
namespace {

constexpr std::string_view kLogTarget = "velquined_open::http::feedback";

Response error_object(unsigned status, std::string_view message) { return json_error_response(status, message); }

}  // namespace

Task<Response> feedback_list_handler(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);

  std::size_t limit = 0;
  {
    const auto it = query.find("limit");
    std::optional<std::string_view> text;
    if (it != query.end()) text = it->second;
    try {
      limit = parse_list_limit(text);
    } catch (const Error& e) {
      co_return error_object(400, e.what());
    }
  }

  std::shared_ptr<feedback::ToolFeedbackService> service = state ? state->feedback : nullptr;
  if (!service) co_return error_object(503, error_text("UNAVAILABLE", "tool feedback is not available"));

  try {
    // The task is made before the co_await: GCC 12 mishandles temporaries built inside it.
    std::function<nlohmann::json()> work = [service, limit] { return service->list_tool_feedback(limit); };
    auto task = run_blocking_io("http.feedback.list", std::move(work));
    nlohmann::json listing = co_await std::move(task);
    co_return json_response_with_status(200, listing);
  } catch (const feedback::ToolFeedbackError& e) {
    const unsigned status = e.status();
    co_return error_object(status >= 100 && status <= 999 ? status : 500, e.what());
  } catch (const Error& e) {
    // A failed blocking task ("[INTERNAL] blocking io task ...") or a failure without a status.
    co_return error_object(500, e.what());
  }
}

Task<Response> feedback_resolve_handler(std::shared_ptr<AppState> state, Request req) {
  if (auto refused = require_auth_token(req.headers, {})) co_return std::move(*refused);
  log::info(kLogTarget, "feedback|rest_feedback_resolve|Start");
  FeedbackResolveRequest request;
  try {
    request = vq::json::from_text<FeedbackResolveRequest>(req.body);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "feedback|rest_feedback_resolve|Fail", {{"error", std::string_view(e.what())}});
    co_return error_object(400, std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what());
  }
  std::shared_ptr<feedback::ToolFeedbackService> service = state ? state->feedback : nullptr;
  if (!service) co_return error_object(503, error_text("UNAVAILABLE", "tool feedback is not available"));

  unsigned status = 500;
  std::string failure;
  try {
    std::function<nlohmann::json()> work = [service, request] {
      try {
        return service->resolve_feedback(request.feedbackId, request.resolution);
      } catch (const feedback::ToolFeedbackError& e) {
        // Carried out of the pool as a value: the status must survive the trip.
        return nlohmann::json{{"failureStatus", e.status()}, {"failure", e.what()}};
      }
    };
    auto task = run_blocking_io("http.feedback.resolve", std::move(work));
    const nlohmann::json outcome = co_await std::move(task);
    if (!outcome.contains("failure")) {
      const std::string id = outcome["feedbackId"].get<std::string>();
      const std::int64_t at = outcome["resolvedAtUnixMs"].get<std::int64_t>();
      log::info(kLogTarget, "feedback|rest_feedback_resolve|Success",
                {{"feedback_id", id}, {"status", "resolved"}, {"resolved_at_unix_ms", at}});
      // The receipt keeps its own key order.
      co_return json_text_response(200, "{\"feedbackId\":" + nlohmann::json(id).dump() +
                                            ",\"status\":\"resolved\",\"resolvedAtUnixMs\":" + std::to_string(at) + "}");
    }
    status = outcome["failureStatus"].get<unsigned>();
    failure = outcome["failure"].get<std::string>();
    log::warn(kLogTarget, "feedback|rest_feedback_resolve|Fail",
              {{"feedback_id", request.feedbackId}, {"status", status}, {"error", failure}});
  } catch (const std::exception& e) {
    failure = std::string("[STORAGE] feedback resolve task failed: ") + e.what();
    log::error(kLogTarget, "feedback|rest_feedback_resolve|Fail",
               {{"feedback_id", request.feedbackId}, {"error", failure}});
  }
  co_return error_object(status >= 100 && status <= 999 ? status : 500, failure);
}

}  // namespace vq::http
