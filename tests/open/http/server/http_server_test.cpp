#include "open/http/server/http_server.hpp"

#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/routes.hpp"
#include "open/http/server/router.hpp"
#include "open/http/server/router_replies.hpp"
#include "open/http/server/server_limits.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/raw_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include "support/scoped_auth_token.hpp"
#include "support/serving.hpp"

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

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

rt::Task<Response> echo(std::shared_ptr<AppState>, Request req) {
  co_return text_response(200, req.method + " " + std::string(req.path()) + " ? " + std::string(req.raw_query()),
                          "text/plain");
}

// A server over `routes` (REST group) bound to the router for the whole test.
HttpServer server_of(const RouteSet& routes) {
  return HttpServer(std::make_shared<Router>(routes, RouteSet{}, nullptr));
}

rt::Task<Response> refuse(std::shared_ptr<AppState>, Request) {
  throw Error("[NOT_FOUND] no such agent");
  co_return Response{};
}

TEST_F(HttpServerTest, RoutesByMethodAndExactPath) {
  run([]() -> rt::Task<void> {
    RouteSet routes;
    routes.get("/api/echo", &echo).get("/api/refuse", &refuse);
    auto serve = test::serve_on_loopback(routes);
    test::Serving served = co_await std::move(serve);
    const std::uint16_t port = served.port;

    struct Case {
      std::string target;
      int status;
      std::string body;
    };
    for (const Case& c : {Case{"/api/echo?a=1", 200, "GET /api/echo ? a=1"}, Case{"/api/nothing", 404, ""},
                          Case{"/api/refuse", 404, R"("error":"not_found")"}}) {
      const test::HttpReply r = co_await get(port, c.target);
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_THAT(r.body, HasSubstr(c.body)) << c.target;
    }
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsAndWaitsForBusyOnes) {
  run([]() -> rt::Task<void> {
    auto entered = std::make_shared<rt::Notify>();
    auto release = std::make_shared<rt::Notify>();
    RouteSet routes;
    routes.get("/slow", [entered, release](std::shared_ptr<AppState>, Request) -> rt::Task<Response> {
      entered->notify_one();
      co_await release->notified();
      co_return text_response(200, "done", "text/plain");
    });
    HttpServer server = server_of(routes);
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

// A connection that stays silent, or idle after its answer, is closed (a late head is answered
// 408: the black-box test sends those); with the cap reached a
// new client is told 503 at once.
TEST_F(HttpServerTest, IdleAndSilentConnectionsAreClosedAndTheCapAnswers503) {
  run([]() -> rt::Task<void> {
    RouteSet routes;
    routes.get("/api/echo", &echo);
    HttpServer::Options options;
    options.header_timeout = 200ms;
    options.idle_timeout = 200ms;
    options.max_connections = 2;
    HttpServer server(std::make_shared<Router>(routes, RouteSet{}, nullptr), options);
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));

    auto exchange = [port]() {
      const int silent = test::open_and_send(port, "");
      const int kept = test::open_and_send(port, "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::this_thread::sleep_for(50ms);  // both accepted before the third arrives
      const std::string third = test::raw_exchange(port, "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
      bool silent_closed = false, kept_closed = false;
      const std::string silent_answer = test::read_until_closed(silent, 5s, &silent_closed);
      const std::string kept_answer = test::read_until_closed(kept, 5s, &kept_closed);
      ::close(silent);
      ::close(kept);
      return std::tuple{third, silent_answer, silent_closed, kept_answer, kept_closed};
    };
    auto [third, silent_answer, silent_closed, kept_answer, kept_closed] = co_await rt::spawn_blocking(std::move(exchange));
    EXPECT_EQ(test::status_of(third), 503u) << third;
    EXPECT_TRUE(silent_closed);
    EXPECT_EQ(silent_answer, "");  // nothing asked, nothing to answer
    EXPECT_TRUE(kept_closed);
    EXPECT_EQ(test::status_of(kept_answer), 200u) << kept_answer;
    EXPECT_EQ(kept_answer.find("HTTP/1.1", 1), std::string::npos) << "one answer, then closed while idle";
    stop.cancel();
    co_await serving.join();
  }());
}

// Connections that queued while the runtime was busy are taken together when it is free again,
// and the cap still counts each of them: the first ones are served (and kept while idle), the
// rest told 503.
TEST(HttpServerBurst, ConnectionsQueuedWhileTheRuntimeIsBusyAreTakenTogetherUnderTheCap) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  runtime->block_on([]() -> rt::Task<void> {
    RouteSet routes;
    routes.get("/api/echo", &echo);
    HttpServer::Options options;
    options.idle_timeout = 1s;  // a served connection is closed a second after its answer
    options.max_connections = 3;
    HttpServer server(std::make_shared<Router>(routes, RouteSet{}, nullptr), options);
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));
    co_await rt::sleep(50ms);  // the accept loop waits

    // The only runtime thread is held while eight clients connect and ask: they all wait in
    // the listener's queue until it is let go.
    std::atomic<bool> held{true};
    auto clients = std::async(std::launch::async, [port, &held] {
      std::vector<int> fds;
      for (int i = 0; i < 8; ++i)
        fds.push_back(test::open_and_send(port, "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      std::this_thread::sleep_for(100ms);
      held.store(false);
      std::vector<unsigned> statuses;
      for (int fd : fds) {
        statuses.push_back(test::status_of(test::read_until_closed(fd, 30s)));
        ::close(fd);
      }
      return statuses;
    });
    while (held.load()) std::this_thread::sleep_for(1ms);
    auto collect = [&clients] { return clients.get(); };
    const std::vector<unsigned> statuses = co_await rt::spawn_blocking(std::move(collect));
    EXPECT_THAT(statuses, ::testing::ElementsAre(200u, 200u, 200u, 503u, 503u, 503u, 503u, 503u));
    stop.cancel();
    co_await serving.join();
  }());
}

TEST(RateLimitedLog, OneLinePerWindowThenTheCountLeftOut) {
  RateLimitedLog log(std::chrono::seconds(10));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::uint64_t suppressed = 99;
  EXPECT_TRUE(log.allow(t0, suppressed));
  EXPECT_EQ(suppressed, 0u);
  for (int i = 1; i <= 240; ++i) EXPECT_FALSE(log.allow(t0 + std::chrono::milliseconds(i * 40), suppressed));
  EXPECT_TRUE(log.allow(t0 + std::chrono::seconds(10), suppressed));
  EXPECT_EQ(suppressed, 240u);
}

// The first refusal at the cap is told at once; those after it within the minute are told with
// the first connection, refused or taken, once the minute is over, and nothing when none came.
TEST(CapRefusals, FirstAtOnceTheRestOnceAMinute) {
  CapRefusals refusals(std::chrono::minutes(1));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(refusals.note(t0, false), 0u);
  EXPECT_EQ(refusals.note(t0, true), 1u);
  for (int i = 1; i <= 75; ++i) EXPECT_EQ(refusals.note(t0 + std::chrono::milliseconds(i), true), 0u);
  EXPECT_EQ(refusals.note(t0 + std::chrono::seconds(30), false), 0u);
  EXPECT_EQ(refusals.note(t0 + std::chrono::seconds(61), false), 75u);
  EXPECT_EQ(refusals.note(t0 + std::chrono::minutes(5), false), 0u);
  EXPECT_EQ(refusals.note(t0 + std::chrono::minutes(6), true), 1u);
}

TEST_F(HttpServerTest, AbortEndsAServerStuckDraining) {
  run([]() -> rt::Task<void> {
    auto entered = std::make_shared<rt::Notify>();
    auto never = std::make_shared<rt::Notify>();
    RouteSet routes;
    routes.get("/stuck", [entered, never](std::shared_ptr<AppState>, Request) -> rt::Task<Response> {
      entered->notify_one();
      co_await never->notified();
      co_return text_response(200, "unreachable", "text/plain");
    });
    HttpServer server = server_of(routes);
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

// What a streamed route saw of its body.
struct BodySeen {
  std::size_t bytes = 0;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  unsigned failure = 0;  // the status of the read failure, 0 when the body ended well
};

TEST_F(HttpServerTest, StreamedRouteReadsItsBodyInBoundedPiecesUpToItsOwnLimit) {
  run([]() -> rt::Task<void> {
    constexpr std::size_t kLimit = 1024 * 1024;
    auto seen = std::make_shared<BodySeen>();
    auto done = std::make_shared<rt::Notify>();
    Handler reader = [seen, done](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
      *seen = {};
      auto body = req.take_body_reader(0);
      std::optional<Response> refused;
      try {
        while (auto piece = co_await body->read()) {
          seen->bytes += piece->size();
          seen->pieces += 1;
          seen->largest = std::max(seen->largest, piece->size());
        }
      } catch (const BodyReadError& e) {
        seen->failure = e.status();
        refused = body_read_error_response(e);
      }
      if (seen->failure == 400) done->notify_one();
      if (refused) co_return std::move(*refused);
      co_return text_response(200, std::to_string(seen->bytes), "text/plain");
    };
    RouteSet routes;
    routes.post_streamed("/upload", kLimit, reader).get("/api/echo", &echo);
    auto serve = test::serve_on_loopback(routes);
    test::Serving served = co_await std::move(serve);
    const std::uint16_t port = served.port;

    struct Case {
      std::size_t size;
      bool chunked;
      unsigned status;
      unsigned failure;  // seen by the handler
    };
    for (const Case& c : {Case{0, false, 200, 0}, Case{300'000, true, 200, 0}, Case{kLimit, true, 200, 0},
                          Case{kLimit + 1, true, 413, 413}, Case{300'000, false, 200, 0}}) {
      auto call = [port, c] {
        return test::http_call(port, {"POST", "/upload", {}, std::string(c.size, 'u'), c.chunked});
      };
      const test::HttpAnswer reply = co_await rt::spawn_blocking(std::move(call));
      EXPECT_EQ(reply.status, c.status) << c.size << (c.chunked ? " chunked" : "");
      EXPECT_EQ(seen->failure, c.failure) << c.size;
      if (c.status == 200) {
        EXPECT_EQ(reply.body, std::to_string(c.size));
      }
      EXPECT_LE(seen->largest, BodyReader::kChunk);
    }
    EXPECT_GT(seen->pieces, 0u);

    // A declared length over the limit is refused from the head; the handler never runs.
    seen->failure = 99;
    auto declared = [port] {
      return test::raw_exchange(port, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\nabc");
    };
    EXPECT_EQ(test::status_of(co_await rt::spawn_blocking(std::move(declared))), 413u);
    EXPECT_EQ(seen->failure, 99u);

    // A client that goes mid-body: the handler's read fails.
    auto gone = [port] {
      const int fd = test::open_and_send(port, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\npartial");
      ::close(fd);
    };
    co_await rt::spawn_blocking(std::move(gone));
    co_await done->notified();
    EXPECT_EQ(seen->failure, 400u);
    EXPECT_EQ(seen->bytes, 7u);

    // Other routes keep the whole-body path, and a connection carries on after a streamed body.
    auto keep = [port] {
      return test::raw_exchange(port,
                                "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"
                                "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    };
    const std::string both = co_await rt::spawn_blocking(std::move(keep));
    EXPECT_THAT(both, HasSubstr("GET /api/echo"));
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

// A streamed route's body keeps the bounds of a whole one: chunk framing past its bounds fails the
// handler's read (400 for the size line, 431 for the trailer), and a body that stops advancing
// fails it with 408 after the stall time-out, long before the whole-body one.
TEST_F(HttpServerTest, StreamedBodiesKeepTheFramingBoundsAndThePace) {
  run([]() -> rt::Task<void> {
    auto seen = std::make_shared<BodySeen>();
    Handler reader = [seen](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
      *seen = {};
      auto body = req.take_body_reader(0);
      try {
        while (auto piece = co_await body->read()) seen->bytes += piece->size();
      } catch (const BodyReadError& e) {
        seen->failure = e.status();
        co_return body_read_error_response(e);
      }
      co_return text_response(200, std::to_string(seen->bytes), "text/plain");
    };
    RouteSet routes;
    routes.post_streamed("/upload", 1024 * 1024, reader);
    HttpServer::Options options;
    options.body_stall_timeout = 300ms;
    HttpServer server(std::make_shared<Router>(routes, RouteSet{}, nullptr), options);
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));

    const std::string chunked = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
      const char* name;
      std::string request;
      unsigned status;
    };
    const Case cases[] = {
        {"endless extension", chunked + "1;e=" + std::string(100'000, 'e'), 400},
        {"endless trailer", chunked + "1\r\nx\r\n0\r\nX-Pad: " + std::string(100'000, 'p'), 431},
        {"stalled body", "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nabc", 408},
        {"within bounds", chunked + "3;name=value\r\nabc\r\n0\r\nX-Done: yes\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
      auto call = [port, request = c.request] { return test::raw_exchange(port, request); };
      const std::string answer = co_await rt::spawn_blocking(std::move(call));
      EXPECT_EQ(test::status_of(answer), c.status) << c.name << ": " << answer.substr(0, 200);
      EXPECT_EQ(seen->failure, c.status == 200 ? 0u : c.status) << c.name;
    }
    stop.cancel();
    co_await serving.join();
  }());
}

// The framing a chunked body leaves unparsed, at the edges of its bounds.
TEST(ChunkFraming, SizeLinesAndTrailersAreBounded) {
  const std::string line(kChunkLineLimit, '0');
  struct Case {
    std::string unparsed;
    unsigned refused;    // 0: not refused
    std::size_t room;    // when not refused
  };
  const Case cases[] = {
      {"1;e", 0, kChunkLineLimit - 1},
      {"\r\n1;e", 0, kChunkLineLimit - 1},  // the end of the previous chunk's data
      {line, 0, 2},
      {line + "0", 400, 0},
      {"0\r\nX: y\r\n", 0, 100 - 6},
      {"0\r\n" + std::string(99, 'x'), 0, 1},
      {"0\r\n" + std::string(100, 'x'), 431, 0},
  };
  for (const Case& c : cases) {
    const ChunkFraming framing = chunk_framing(c.unparsed, 100);
    EXPECT_EQ(framing.refusal ? framing.refusal->status : 0u, c.refused) << c.unparsed.substr(0, 20);
    if (!c.refused) {
      EXPECT_EQ(framing.room, c.room) << c.unparsed.substr(0, 20);
    }
  }
}

// A stalled wait is cut after the stall time; a body earns time by what it sends, at the
// minimum rate, never past the whole-body time.
TEST(BodyPace, StallsAreCutAndTimeIsEarnedAtTheMinimumRate) {
  BodyPace pace(120s, 10s, 1024);
  EXPECT_EQ(pace.next_wait(), 10s);
  pace.record(9s, 0);
  EXPECT_EQ(pace.next_wait(), 1s);  // nothing sent: the first 10 s are all it gets
  pace.record(0s, 10 * 1024);       // 10 s more earned
  EXPECT_EQ(pace.next_wait(), 10s);
  pace.record(10s, 0);
  EXPECT_EQ(pace.next_wait(), 1s);
  pace.record(1s, 0);
  EXPECT_EQ(pace.next_wait(), 0s);
  BodyPace fast(120s, 10s, 1024);
  fast.record(0s, std::size_t{1} << 30);
  fast.record(115s, 0);
  EXPECT_EQ(fast.next_wait(), 5s);  // the whole-body time caps what was earned
}

// A route's own body limit with its own answer: a declared length over it is answered from the
// head (the test never sends the body, so only an answer given at once arrives), a chunked body
// as soon as a chunk crosses it; the handler never runs and the connection is closed.
TEST_F(HttpServerTest, RouteBodyLimitIsAnsweredWithTheRoutesOwnTextBeforeTheBodyArrives) {
  run([]() -> rt::Task<void> {
    constexpr std::size_t kLimit = 1000;
    auto calls = std::make_shared<std::atomic<int>>(0);
    RouteSet routes;
    routes.post("/hook/{id}", [calls](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
      calls->fetch_add(1);
      co_return text_response(200, std::to_string(req.body.size()), "text/plain");
    });
    routes.limit_body("/hook/{id}", kLimit,
                      [](std::size_t limit) { return error_json_response("[INVALID_ARGUMENT] over " + std::to_string(limit)); });
    EXPECT_THROW(RouteSet{}.limit_body("/nowhere", 1), std::logic_error);
    auto serve = test::serve_on_loopback(routes);
    test::Serving served = co_await std::move(serve);
    const std::uint16_t port = served.port;
    const std::string head = "POST /hook/a HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    struct Case {
      std::string name;
      std::string request;  // sent, and the connection then left open
      unsigned status;
    };
    const Case cases[] = {
        {"declared over", head + "Content-Length: 10485760\r\n\r\n", 400},
        {"declared over, with 100-continue", head + "Expect: 100-continue\r\nContent-Length: 1001\r\n\r\n", 400},
        {"one chunk over", head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n", 400},
        {"chunks crossing it", head + "Transfer-Encoding: chunked\r\n\r\n258\r\n" + std::string(600, 'x') + "\r\n258\r\n", 400},
    };
    for (const Case& c : cases) {
      auto exchange = [port, request = c.request] {
        const int fd = test::open_and_send(port, request);
        bool closed = false;
        std::string answer = test::read_until_closed(fd, 30s, &closed);
        ::close(fd);
        return std::make_pair(answer, closed);
      };
      const auto [answer, closed] = co_await rt::spawn_blocking(std::move(exchange));
      EXPECT_EQ(test::status_of(answer), c.status) << c.name;
      EXPECT_THAT(answer, HasSubstr(R"("message":"[INVALID_ARGUMENT] over 1000")")) << c.name;
      EXPECT_THAT(answer, Not(HasSubstr("100 Continue"))) << c.name;
      EXPECT_TRUE(closed) << c.name;
    }
    EXPECT_EQ(calls->load(), 0);

    // Up to the limit the body reaches the handler, plain or chunked.
    for (bool chunked : {false, true}) {
      auto call = [port, chunked] {
        return test::http_call(port, {"POST", "/hook/a", {}, std::string(kLimit, 'b'), chunked});
      };
      const test::HttpAnswer reply = co_await rt::spawn_blocking(std::move(call));
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.body, std::to_string(kLimit));
    }
    EXPECT_EQ(calls->load(), 2);
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

// A request without the API token is refused from its head: its body is never awaited (the test
// sends none), so a client without the token cannot make the daemon hold one. With the token the
// body is read and the handler runs.
TEST_F(HttpServerTest, BodyOfARequestWithoutTheTokenIsNeverRead) {
  run([]() -> rt::Task<void> {
    auto calls = std::make_shared<std::atomic<int>>(0);
    RouteSet routes;
    routes.post("/guarded", [calls](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
      calls->fetch_add(1);
      co_return text_response(200, std::to_string(req.body.size()), "text/plain");
    });
    routes.post("/open", [calls](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
      calls->fetch_add(1);
      co_return text_response(200, std::to_string(req.body.size()), "text/plain");
    });
    routes.without_token({"/open"});
    RouterOptions options;
    options.expected_token = []() -> const std::optional<std::string>& {
      static const std::optional<std::string> token = std::string("head-token");
      return token;
    };
    HttpServer server(std::make_shared<Router>(routes, RouteSet{}, nullptr, options));
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));

    for (const char* token : {"", "authorization: Bearer wrong\r\n"}) {
      auto exchange = [port, token] {
        const int fd = test::open_and_send(port, std::string("POST /guarded HTTP/1.1\r\nHost: 127.0.0.1\r\n") + token +
                                                     "Content-Length: 8000000\r\n\r\n");
        bool closed = false;
        std::string answer = test::read_until_closed(fd, 30s, &closed);
        ::close(fd);
        return std::make_pair(answer, closed);
      };
      const auto [answer, closed] = co_await rt::spawn_blocking(std::move(exchange));
      EXPECT_EQ(test::status_of(answer), 401u) << token;
      EXPECT_TRUE(closed) << token;
    }
    EXPECT_EQ(calls->load(), 0);

    for (const auto& [target, token] : {std::pair<std::string, std::string>{"/guarded", "head-token"}, {"/open", ""}}) {
      auto call = [port, target, token] {
        test::HttpCall c{"POST", target, {}, std::string(300'000, 'b'), false};
        if (!token.empty()) c.headers.emplace_back("authorization", "Bearer " + token);
        return test::http_call(port, c);
      };
      const test::HttpAnswer reply = co_await rt::spawn_blocking(std::move(call));
      EXPECT_EQ(reply.status, 200u) << target;
      EXPECT_EQ(reply.body, "300000") << target;
    }
    EXPECT_EQ(calls->load(), 2);
    stop.cancel();
    co_await serving.join();
  }());
}

// Only "chunked" alone is understood as a transfer coding: a body in another coding, or framing
// that could be read two ways, is refused before the router sees the request.
TEST_F(HttpServerTest, TransferCodingsOtherThanChunkedAloneAreRefusedUnheard) {
  run([]() -> rt::Task<void> {
    auto calls = std::make_shared<std::atomic<int>>(0);
    RouteSet routes;
    routes.post("/api/create", [calls](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
      calls->fetch_add(1);
      co_return text_response(200, "got " + req.body, "text/plain");
    });
    auto serve = test::serve_on_loopback(routes);
    test::Serving served = co_await std::move(serve);
    const std::uint16_t port = served.port;

    struct Case {
      std::string version;
      std::string fields;
      unsigned status;
    };
    const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
    const Case cases[] = {
        {"1.1", "Transfer-Encoding: gzip, chunked\r\n", 501},
        {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        {"1.1", "Transfer-Encoding: chunked, gzip\r\n", 400},
        {"1.1", "Transfer-Encoding: gzip\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked, chunked\r\n", 400},
        {"1.1", "Transfer-Encoding: ,\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 17\r\n", 400},
        {"1.1", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", 400},
        {"1.0", "Transfer-Encoding: chunked\r\n", 400},
    };
    for (const Case& c : cases) {
      auto exchange = [port, c, chunk] {
        return test::raw_exchange(port, "POST /api/create HTTP/" + c.version + "\r\nHost: 127.0.0.1\r\n" + c.fields +
                                            "Connection: close\r\n\r\n" + chunk);
      };
      const std::string answer = co_await rt::spawn_blocking(std::move(exchange));
      EXPECT_EQ(test::status_of(answer), c.status) << c.fields;
      EXPECT_THAT(answer, Not(HasSubstr("got"))) << c.fields;
    }
    EXPECT_EQ(calls->load(), 0);

    for (const char* coding : {"chunked", "Chunked", " chunked "}) {
      auto exchange = [port, coding, chunk] {
        return test::raw_exchange(port, std::string("POST /api/create HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding:") +
                                            coding + "\r\nConnection: close\r\n\r\n" + chunk);
      };
      const std::string answer = co_await rt::spawn_blocking(std::move(exchange));
      EXPECT_EQ(test::status_of(answer), 200u) << coding;
      EXPECT_THAT(answer, HasSubstr("got hello")) << coding;
    }
    EXPECT_EQ(calls->load(), 3);
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

// A REST handler past its time-out is cancelled by its connection's watchdog and answered 408;
// the connection then serves the next request, whose handler gets its full time again.
TEST_F(HttpServerTest, OverrunningHandlerIsCancelledAnswered408AndTheConnectionServesOn) {
  run([]() -> rt::Task<void> {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    RouteSet routes;
    routes.get("/api/echo", &echo);
    routes.get("/slow", [cancelled](std::shared_ptr<AppState>, Request) -> rt::Task<Response> {
      try {
        co_await rt::sleep(60s);
      } catch (const std::exception& e) {
        cancelled->store(rt::is_cancellation(e));
        throw;
      }
      co_return text_response(200, "late", "text/plain");
    });
    RouterOptions options;
    options.rest_timeout = 200ms;
    HttpServer server(std::make_shared<Router>(routes, RouteSet{}, nullptr, options));
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));

    auto exchange = [port] {
      return test::raw_exchange(port,
                                "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                "GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    };
    const std::string answers = co_await rt::spawn_blocking(std::move(exchange));
    EXPECT_EQ(test::status_of(answers), 408u);
    EXPECT_THAT(answers, HasSubstr(R"({"error":"request_timeout","message":"request timed out after 30s","success":false})"));
    EXPECT_THAT(answers, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(answers, HasSubstr("GET /api/echo ? "));
    EXPECT_TRUE(cancelled->load());
    stop.cancel();
    co_await serving.join();
  }());
}

// A streamed answer whose producer gives up on its client (it left the queue untaken) while a
// piece is still on its way ends the connection then, not only once that write stalls.
TEST_F(HttpServerTest, StreamedAnswerAbortedWhileAPieceIsOnItsWayClosesTheConnectionAtOnce) {
  run([]() -> rt::Task<void> {
    auto producer = std::make_shared<rt::mpsc::Sender<SharedText>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    RouteSet routes;
    routes.get("/stream", [producer, answered](std::shared_ptr<AppState>, Request) -> rt::Task<Response> {
      auto [tx, rx] = rt::mpsc::channel<SharedText>(4);
      // More than the socket buffers of a client that reads nothing hold.
      (void)tx.try_send(std::string(32 << 20, 'x'));
      *producer = std::move(tx);
      answered->store(true);
      Response res = empty_response(200);
      res.stream.emplace(std::move(rx));
      co_return res;
    });
    HttpServer server = server_of(routes);  // the send-stall time stays at its 20 s
    HttpListener listener = co_await bind_local();
    const std::uint16_t port = listener.port();
    rt::CancellationToken stop;
    auto serving = rt::spawn(server.serve(std::move(listener), stop));

    const int fd = test::open_and_send(port, "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_GE(fd, 0);
    for (int i = 0; i < 500 && !answered->load(); ++i) co_await rt::sleep(10ms);
    co_await rt::sleep(300ms);  // the piece is being written and the client takes nothing
    EXPECT_TRUE(test::server_end_held(port, fd));
    producer->abort();
    bool held = true;
    for (int i = 0; i < 300 && held; ++i) {
      co_await rt::sleep(10ms);
      held = test::server_end_held(port, fd);
    }
    EXPECT_FALSE(held);
    ::close(fd);
    stop.cancel();
    co_await serving.join();
  }());
}

// The daemon's route table served on a loopback port; the test thread is the client.
class ServedRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_.emplace(std::nullopt); }
  static void TearDownTestSuite() { token_.reset(); }
  static inline std::optional<test::ScopedAuthToken> token_;
  void SetUp() override {
    HttpListener listener = rt_->block_on(bind_local());
    port_ = listener.port();
    HttpServer server(build_router(nullptr));
    serving_ = rt_->block_on([](HttpServer s, HttpListener l, rt::CancellationToken stop) -> rt::Task<rt::JoinHandle<void>> {
      co_return rt::spawn(s.serve(std::move(l), stop));
    }(server, std::move(listener), stop_));
  }
  void TearDown() override {
    stop_.cancel();
    rt_->block_on(serving_.join());
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  rt::CancellationToken stop_;
  rt::JoinHandle<void> serving_;
  std::uint16_t port_ = 0;
};

TEST_F(ServedRoutes, BodyLimitsAreEnforcedWhileReading) {
  struct Case {
    const char* target;
    std::size_t size;
    bool expect_continue;
    unsigned status;
    bool chunked = false;
  };
  const Case cases[] = {
      {"/api/v1/teams/create", 16'777'216, false, 400},  // accepted: the handler refuses the missing title
      {"/api/v1/teams/create", 16'777'217, false, 413},
      {"/api/v1/teams/create", 16'777'217, true, 413},
      {"/api/v1/teams/create", 10, true, 400},
      {"/velquine.v1.HostService/Ping", 2'097'152, false, 200},
      {"/velquine.v1.HostService/Ping", 2'097'153, false, 413},
      {"/velquine.v1.HostService/Ping", 2'097'153, false, 413, true},
      {"/velquine.v1.HostService/Ping", 1'000, false, 200, true},
  };
  for (const auto& c : cases) {
    // A JSON document padded to the size: Connect refuses bodies that are not JSON.
    test::HttpCall call{"POST", c.target, {}, "{}" + std::string(c.size - 2, ' '), c.chunked};
    if (c.expect_continue) call.headers.emplace_back("expect", "100-continue");
    const test::HttpAnswer reply = test::http_call(port_, call);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.size;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  }
}

// The webhook takes 256 KiB at most: over it the daemon's table answers with the webhook's own
// text from the declared length alone, or as a chunked body passes it.
TEST_F(ServedRoutes, WebhookBodyOverItsLimitIsRefusedWithItsOwnText) {
  const std::string text = R"("message":"[INVALID_ARGUMENT] webhook body exceeds 256 KiB")";
  const int fd = test::open_and_send(
      port_, "POST /api/v1/webhooks/conn_x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n\r\n");
  const std::string declared = test::read_until_closed(fd, 30s);
  ::close(fd);
  EXPECT_EQ(test::status_of(declared), 400u);
  EXPECT_THAT(declared, HasSubstr(text));
  const auto chunked = test::http_call(port_, {"POST", "/api/v1/webhooks/conn_x", {}, std::string(262'145, 'w'), true});
  EXPECT_EQ(chunked.status, 400u);
  EXPECT_THAT(chunked.body, HasSubstr(text));
}

// What anyone may reach without the token reads no body worth holding: the open routes take a
// few KiB at most, and a path no route takes is answered without its body. The test never sends
// the body, so only an answer given from the head arrives.
TEST_F(ServedRoutes, OpenRoutesAndUnknownPathsAreAnsweredWithoutTheirBody) {
  struct Case {
    const char* head;
    unsigned status;
  };
  const Case cases[] = {
      {"GET /api/health HTTP/1.1", 413},
      {"GET /docs HTTP/1.1", 413},
      {"POST /api/no-such-route HTTP/1.1", 404},
      {"PUT /api/health HTTP/1.1", 405},
  };
  for (const Case& c : cases) {
    const int fd = test::open_and_send(port_, std::string(c.head) + "\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n\r\n");
    const std::string answer = test::read_until_closed(fd, 30s);
    ::close(fd);
    EXPECT_EQ(test::status_of(answer), c.status) << c.head;
  }
  EXPECT_EQ(test::http_call(port_, {"GET", "/api/health", {}, {}}).status, 200u);
}

TEST_F(ServedRoutes, HeadKeepsTheLengthAndDropsTheBody) {
  const auto get = test::http_call(port_, {"GET", "/api/health", {}, {}});
  const auto head = test::http_call(port_, {"HEAD", "/api/health", {}, {}});
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  const auto missing = test::http_call(port_, {"GET", "/nope", {}, {}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("content-length"), "0");
}

}  // namespace
}  // namespace vq::http
