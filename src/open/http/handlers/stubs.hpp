#pragma once
// Handlers standing in for routes whose modules are not built yet. Each keeps the token check
// its route will have and answers what its module answers for a request it does not know.
#include <memory>

#include "open/http/router.hpp"

namespace vq::http::handlers {

// 200 {"status":"ok","timestampUnixMs":<now>}.
Task<Response> health(std::shared_ptr<AppState> state, Request req);
// REST routes of the resource and team APIs: the token check, then 503 "unavailable".
Task<Response> rest_unavailable(std::shared_ptr<AppState> state, Request req);
// Open routes without their content yet (API document and viewer): 503 "unavailable".
Task<Response> open_unavailable(std::shared_ptr<AppState> state, Request req);
// The three-segment RPC: an operation it does not know answers 200 {}.
Task<Response> rpc_three_segment(std::shared_ptr<AppState> state, Request req);
// The Connect services: the token check (401 "unauthenticated"), then the default answer of a
// method that no stage knows, chosen by the method's name.
Task<Response> connect_service(std::shared_ptr<AppState> state, Request req);
// Compaction endpoints: the token check (401 `errorMessage`), then 503 `errorMessage`.
Task<Response> compaction_unavailable(std::shared_ptr<AppState> state, Request req);

// The answer of a Connect method that nobody knows, by its raw path segment.
Response connect_default_reply(std::string_view method_segment);

}  // namespace vq::http::handlers
