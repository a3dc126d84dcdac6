#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/http_server.hpp"
#include "support/daemon_process.hpp"

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class HttpServerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> t) {
    return rt_->block_on(std::move(t));
  }
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
};

rt::Task<HttpListener> bind_local() {
  auto bind = [] { return HttpListener::bind("127.0.0.1", 0); };
  co_return co_await rt::spawn_blocking(std::move(bind));
}

rt::Task<test::HttpReply> get(std::uint16_t port, std::string target) {
  auto call = [port, target] { return test::http_get("127.0.0.1", port, target); };
  co_return co_await rt::spawn_blocking(std::move(call));
}

rt::Task<Response> echo(Request req) {
  co_return Response::text(200, req.method + " " + req.path + " ? " + req.query);
}

rt::Task<Response> refuse(Request) {
  throw Error("[NOT_FOUND] no such agent");
  co_return Response{};
}

TEST_F(HttpServerTest, RoutesByMethodAndExactPath) {
  run([]() -> rt::Task<void> {
    HttpServer server;
    server.route("GET", "/api/echo", &echo);
    server.route("GET", "/api/refuse", &refuse);
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));

    struct Case {
      std::string target;
      int status;
      std::string body;
    };
    for (const Case& c : {Case{"/api/echo?a=1", 200, "GET /api/echo ? a=1"}, Case{"/api/nothing", 404, "Not Found"},
                          Case{"/api/refuse", 404, R"("error":"not_found")"}}) {
      const test::HttpReply r = co_await get(port, c.target);
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_THAT(r.body, HasSubstr(c.body)) << c.target;
    }
    stop.cancel();
    co_await serving.join();
  }());
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsAndWaitsForBusyOnes) {
  run([]() -> rt::Task<void> {
    auto entered = std::make_shared<rt::Notify>();
    auto release = std::make_shared<rt::Notify>();
    HttpServer server;
    server.route("GET", "/slow", [entered, release](Request) -> rt::Task<Response> {
      entered->notify_one();
      co_await release->notified();
      co_return Response::text(200, "done");
    });
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));

    // An idle connection that never sends a request does not hold up the stop.
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    auto slow = rt::spawn(get(port, "/slow"));
    co_await entered->notified();
    stop.cancel();
    EXPECT_FALSE(co_await rt::timeout(50ms, serving.join()));  // the busy request keeps it draining
    release->notify_one();
    EXPECT_EQ((co_await slow.join()).status, 200);
    EXPECT_TRUE(co_await rt::timeout(5s, serving.join()));
    ::close(idle);
  }());
}

TEST_F(HttpServerTest, AbortEndsAServerStuckDraining) {
  run([]() -> rt::Task<void> {
    auto entered = std::make_shared<rt::Notify>();
    auto never = std::make_shared<rt::Notify>();
    HttpServer server;
    server.route("GET", "/stuck", [entered, never](Request) -> rt::Task<Response> {
      entered->notify_one();
      co_await never->notified();
      co_return Response::text(200, "unreachable");
    });
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));
    auto stuck = rt::spawn(get(port, "/stuck"));
    co_await entered->notified();
    stop.cancel();
    serving.abort();
    EXPECT_THROW(co_await serving.join(), rt::TaskAborted);
    EXPECT_EQ((co_await stuck.join()).status, 0);  // the connection was dropped
  }());
}

}  // namespace
}  // namespace vq::http
