#pragma once
// Handlers standing in for routes whose modules are not built yet. Each keeps the token check
// its route will have and answers what its module answers for a request it does not know.
#include "open/http/server/router.hpp"

#include <memory>

namespace vq::http::handlers {

// REST routes of the resource and team APIs: the token check, then 503 "unavailable".
Task<Response> rest_unavailable(std::shared_ptr<AppState> state, Request req);

}  // namespace vq::http::handlers
