#include "support/serving.hpp"

#include <memory>
#include <utility>

namespace vq::test {

rt::Task<Serving> serve_on_loopback(http::RouteSet routes, http::HttpServer::Options options,
                                    http::RouterOptions router_options) {
  http::HttpServer server(
      std::make_shared<http::Router>(routes, http::RouteSet{}, nullptr, std::move(router_options)), options);
  auto bind = [] { return http::HttpListener::bind("127.0.0.1", 0); };
  http::HttpListener listener = co_await rt::spawn_blocking(std::move(bind));
  Serving out;
  out.port = listener.port();
  out.serving = rt::spawn(server.serve(std::move(listener), out.stop));
  co_return out;
}

}  // namespace vq::test
