#include "open/http/rest/feedback.hpp"

#include "biz/feedback/tool_feedback_service.hpp"
#include "common/error.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/list_limit.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace vq::http {
namespace {

Response error_object(unsigned status, std::string_view message) {
  return json_response_with_status(status, nlohmann::json{{"error", message}});
}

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

}  // namespace vq::http
