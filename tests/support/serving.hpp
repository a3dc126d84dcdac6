#pragma once
// The daemon's HTTP server over a set of routes on a loopback port, for tests of the server itself.
#include <cstdint>

#include "common/runtime/runtime.hpp"
#include "open/http/server/http_server.hpp"
#include "open/http/server/router.hpp"

namespace vq::test {

struct Serving {
  std::uint16_t port = 0;
  rt::CancellationToken stop;  // cancel, then join `serving`, to end it
  rt::JoinHandle<void> serving;
};

// `routes` (the REST group) served with `options` until `stop` is cancelled.
rt::Task<Serving> serve_on_loopback(http::RouteSet routes, http::HttpServer::Options options = {},
                                    http::RouterOptions router_options = {});

}  // namespace vq::test
