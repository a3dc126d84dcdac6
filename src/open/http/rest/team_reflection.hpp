#pragma once
// POST /api/v1/teams/reflect: runs the daily reflection of one agent of a team now, over its
// changed topic sessions or, when none changed, its open main sessions, and answers the receipt
// {reflectionSessionId, agentId, sourceSessionCount, chunkCount, totalChars}.
#include <memory>

#include "open/http/server/router.hpp"

namespace vq::http {

Task<Response> team_reflect_handler(std::shared_ptr<AppState> state, Request req);

}  // namespace vq::http
