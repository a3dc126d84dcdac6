#pragma once
// REST routes of the user feedback on tools.
#include "open/http/server/router.hpp"

#include <memory>

namespace vq::http {

// GET /api/v1/feedback/list: the token check (401), `limit` from the query (400 {"error"} when
// invalid, 50 when absent), then the listing on the blocking pool: 200 with its value, or its
// failure's status with {"error": message}. 503 when the daemon has no feedback store.
Task<Response> feedback_list_handler(std::shared_ptr<AppState> state, Request req);
// POST /api/v1/feedback/resolve: the token check (headers only), the body {"feedbackId",
// "resolution"}, then the resolution on the blocking pool: 200 with the receipt, or 400, 404 or
// 500 with {"error": message}.
Task<Response> feedback_resolve_handler(std::shared_ptr<AppState> state, Request req);

}  // namespace vq::http
