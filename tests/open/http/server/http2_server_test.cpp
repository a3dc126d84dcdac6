// The HTTP/2 side of the server in process, with raw frames and short limits: a stopping server
// tells GOAWAY and lets the stream in progress finish; an idle connection is closed; a body
// without a declared length is refused once it passes its route's limit and the connection serves on.
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/server/http_server.hpp"
#include "open/http/server/router.hpp"
#include "support/h2_frames.hpp"
#include "support/raw_socket.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using namespace vq::test::h2;

struct H2Served {
  std::uint16_t port = 0;
  rt::CancellationToken stop;
  rt::JoinHandle<void> serving;
};

rt::Task<H2Served> serve_h2(RouteSet routes, HttpServer::Options options) {
  HttpServer server(std::make_shared<Router>(routes, RouteSet{}, nullptr), options);
  auto bind = [] { return HttpListener::bind("127.0.0.1", 0); };
  HttpListener listener = co_await rt::spawn_blocking(std::move(bind));
  H2Served out;
  out.port = listener.port();
  out.serving = rt::spawn(server.serve(std::move(listener), out.stop));
  co_return out;
}

struct Exchange {
  std::string bytes;
  bool closed = false;
};

// Connects, sends `bytes`, then reads until the server closes or `limit` passes.
rt::Task<Exchange> exchange(std::uint16_t port, std::string bytes, std::chrono::milliseconds limit) {
  auto job = [port, bytes, limit] {
    Exchange e;
    const int fd = test::open_and_send(port, bytes);
    if (fd < 0) return e;
    e.bytes = test::read_until_closed(fd, limit, &e.closed);
    ::close(fd);
    return e;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Response> health(std::shared_ptr<AppState>, Request) { co_return text_response(200, "ok", "text/plain"); }

class Http2ServerTest : public ::testing::Test {
 protected:
  void run(rt::Task<void> t) { rt_->block_on(std::move(t)); }
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
};

TEST_F(Http2ServerTest, StopSendsGoawayAndLetsTheStreamInProgressFinish) {
  run([]() -> rt::Task<void> {
    auto entered = std::make_shared<rt::Notify>();
    auto release = std::make_shared<rt::Notify>();
    RouteSet routes;
    routes.get("/slow", [entered, release](std::shared_ptr<AppState>, Request) -> rt::Task<Response> {
      entered->notify_one();
      co_await release->notified();
      co_return text_response(200, "done", "text/plain");
    });
    auto start = serve_h2(routes, {});
    H2Served served = co_await std::move(start);
    const std::string bytes =
        kPreface + frame(kSettings, 0, 0, "") + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/slow"));
    auto client = rt::spawn(exchange(served.port, bytes, 10s));
    co_await entered->notified();
    served.stop.cancel();
    EXPECT_FALSE(co_await rt::timeout(100ms, served.serving.join()));  // the stream keeps it draining
    release->notify_one();
    const Exchange got = co_await client.join();
    EXPECT_TRUE(got.closed);
    const auto frames = parse_frames(got.bytes);
    EXPECT_TRUE(has_frame(frames, kGoaway));
    EXPECT_EQ(answer_statuses(frames), (std::map<std::uint32_t, std::string>{{1, "200"}}));
    EXPECT_TRUE(co_await rt::timeout(5s, served.serving.join()));
  }());
}

TEST_F(Http2ServerTest, IdleConnectionIsToldGoawayAndClosed) {
  run([]() -> rt::Task<void> {
    RouteSet routes;
    routes.get("/health", &health);
    HttpServer::Options options;
    options.idle_timeout = 1500ms;
    auto start = serve_h2(routes, options);
    H2Served served = co_await std::move(start);
    const std::string bytes = kPreface + frame(kSettings, 0, 0, "") +
                              frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/health"));
    const auto began = std::chrono::steady_clock::now();
    const Exchange got = co_await exchange(served.port, bytes, 10s);
    EXPECT_TRUE(got.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
    const auto frames = parse_frames(got.bytes);
    EXPECT_EQ(answer_statuses(frames), (std::map<std::uint32_t, std::string>{{1, "200"}}));
    EXPECT_TRUE(has_frame(frames, kGoaway));
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

// No declared length: the body is refused with the route's own answer as soon as it passes the
// limit, and the next stream on the connection is served.
TEST_F(Http2ServerTest, BodyPastItsLimitIsRefusedWhileArrivingAndTheConnectionServesOn) {
  run([]() -> rt::Task<void> {
    RouteSet routes;
    routes.get("/health", &health);
    routes.post("/small", &health);
    routes.limit_body("/small", 1000, [](std::size_t) { return text_response(400, "too big for me", "text/plain"); });
    HttpServer::Options options;
    options.idle_timeout = 1000ms;
    auto start = serve_h2(routes, options);
    H2Served served = co_await std::move(start);
    const std::string bytes = kPreface + frame(kSettings, 0, 0, "") +
                              frame(kHeaders, kEndHeaders, 1, request_block("POST", "/small")) +
                              frame(kData, 0, 1, std::string(600, 'a')) + frame(kData, 0, 1, std::string(600, 'a')) +
                              frame(kHeaders, kEndHeaders | kEndStream, 3, request_block("GET", "/health"));
    const Exchange got = co_await exchange(served.port, bytes, 10s);
    const auto frames = parse_frames(got.bytes);
    EXPECT_EQ(answer_statuses(frames), (std::map<std::uint32_t, std::string>{{1, "400"}, {3, "200"}}));
    std::string body1;
    for (const auto& f : frames)
      if (f.type == kData && f.stream == 1) body1 += f.payload;
    EXPECT_EQ(body1, "too big for me");
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

}  // namespace
}  // namespace vq::http
