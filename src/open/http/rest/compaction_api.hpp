#pragma once
// The compaction routes: POST /api/v1/sessions/compact compacts one session on request,
// GET /api/v1/sessions/compactions lists a session's compaction records, and
// POST /api/v1/sessions/gc removes old retired messages. Each checks the token itself and
// answers failures as {"success":false,"errorMessage":…}.
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "open/http/server/router.hpp"

namespace vq::session {
struct CompactionRecord;
}

namespace vq::http {

RouteSet compaction_api_routes();

namespace handlers {
Task<Response> compact_session(std::shared_ptr<AppState> state, Request req);
Task<Response> list_compactions(std::shared_ptr<AppState> state, Request req);
Task<Response> session_gc(std::shared_ptr<AppState> state, Request req);
}  // namespace handlers

}  // namespace vq::http
