// The HTTP/2 side of the server in process, with raw frames and short limits: a stopping server
// tells GOAWAY and lets the stream in progress finish; an idle connection is closed; a body
// without a declared length is refused once it passes its route's limit and the connection serves on;
// a handler past the REST time-out is cancelled and answered 408; request bodies keep the same pace
// as on HTTP/1.1; a streamed answer its producer aborted is reset.
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/server/http_server.hpp"
#include "open/http/server/router.hpp"
#include "open/http/server/router_message.hpp"
#include "support/h2_frames.hpp"
#include "support/raw_socket.hpp"
#include "support/serving.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using namespace vq::test::h2;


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
    auto start = test::serve_on_loopback(routes, {});
    test::Serving served = co_await std::move(start);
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
    auto start = test::serve_on_loopback(routes, options);
    test::Serving served = co_await std::move(start);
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

// A handler past the REST time-out is cancelled where it waits and its stream answered 408, while
// the other stream of the connection is answered and the connection stays until it is idle.
TEST_F(Http2ServerTest, HandlerPastTheRestTimeOutIsCancelledAndAnswered408) {
  run([]() -> rt::Task<void> {
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    RouteSet routes;
    routes.get("/health", &health);
    routes.get("/slow", [unwound](std::shared_ptr<AppState>, Request) -> rt::Task<Response> {
      struct Unwinds {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Unwinds() { *flag = true; }
      } unwinds{unwound};
      co_await rt::sleep(60s);
      co_return text_response(200, "late", "text/plain");
    });
    HttpServer::Options options;
    options.idle_timeout = 2000ms;
    RouterOptions router_options;
    router_options.rest_timeout = 1000ms;
    auto start = test::serve_on_loopback(routes, options, router_options);
    test::Serving served = co_await std::move(start);
    const std::string bytes = kPreface + frame(kSettings, 0, 0, "") +
                              frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/slow")) +
                              frame(kHeaders, kEndHeaders | kEndStream, 3, request_block("GET", "/health"));
    const Exchange got = co_await exchange(served.port, bytes, 20s);
    EXPECT_TRUE(got.closed);
    const auto frames = parse_frames(got.bytes);
    EXPECT_EQ(answer_statuses(frames), (std::map<std::uint32_t, std::string>{{1, "408"}, {3, "200"}}));
    EXPECT_EQ(goaway_code(frames), std::optional<std::uint32_t>(kNoError));  // closed for being idle
    EXPECT_TRUE(unwound->load());
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

// A streamed answer whose producer gives up on its client after the first piece went out ends
// with RST_STREAM on its stream, never as if complete (END_STREAM).
TEST_F(Http2ServerTest, StreamedAnswerAbortedByItsProducerEndsWithAReset) {
  run([]() -> rt::Task<void> {
    auto producer = std::make_shared<rt::mpsc::Sender<SharedText>>();
    auto answered = std::make_shared<rt::Notify>();
    RouteSet routes;
    routes.get("/stream", [producer, answered](std::shared_ptr<AppState>, Request) -> rt::Task<Response> {
      auto [tx, rx] = rt::mpsc::channel<SharedText>(4);
      (void)tx.try_send(std::string("first piece"));
      *producer = std::move(tx);
      answered->notify_one();
      Response res = empty_response(200);
      res.stream.emplace(std::move(rx));
      co_return res;
    });
    HttpServer::Options options;
    options.idle_timeout = 1500ms;
    auto start = test::serve_on_loopback(routes, options);
    test::Serving served = co_await std::move(start);
    const std::string bytes = kPreface + frame(kSettings, 0, 0, "") +
                              frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/stream"));
    auto client = rt::spawn(exchange(served.port, bytes, 30s));
    co_await answered->notified();
    // Aborted once the transport has taken the first piece.
    for (int i = 0; i < 2000 && producer->progress().count == 0; ++i) co_await rt::sleep(10ms);
    EXPECT_GT(producer->progress().count, 0u);
    producer->abort();
    const Exchange got = co_await client.join();
    EXPECT_TRUE(got.closed);  // once idle
    const auto frames = parse_frames(got.bytes);
    EXPECT_EQ(answer_statuses(frames), (std::map<std::uint32_t, std::string>{{1, "200"}}));
    std::string body;
    for (const auto& f : frames)
      if (f.type == kData && f.stream == 1) body += f.payload;
    EXPECT_EQ(body, "first piece");
    EXPECT_TRUE(resets(frames).contains(1)) << "the aborted answer was not reset";
    EXPECT_FALSE(answer_ended(frames, 1)) << "the aborted answer ended as if complete";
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
    auto start = test::serve_on_loopback(routes, options);
    test::Serving served = co_await std::move(start);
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

// A peer that sends the bodies of many requests at once as fast as flow control lets it, never
// ending them: the connection grants window for buffered bodies only up to its budget (plus the
// oldest body, so that one always completes), not for every stream's whole limit.
struct WindowedPeer {
  int fd = -1;
  std::string in;
  std::vector<Frame> frames;
  std::int64_t connection_window = 65'535;
  std::int64_t initial_window = 65'535;
  std::map<std::uint32_t, std::int64_t> windows;

  void send_all(const std::string& bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Reads what arrives within `wait` and applies SETTINGS and WINDOW_UPDATE; false when nothing came.
  bool receive(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[65536];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    auto parsed = parse_frames(in);
    std::size_t used = 0;
    for (auto& f : parsed) {
      used += 9 + f.payload.size();
      const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(f.payload[at + i]);
        return v;
      };
      if (f.type == kSettings && !(f.flags & 1)) {
        for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
          if (f.payload[at] == 0 && f.payload[at + 1] == 4) {
            const std::int64_t value = be32(at + 2);
            for (auto& [id, w] : windows) w += value - initial_window;
            initial_window = value;
          }
        send_all(frame(kSettings, 1, 0, ""));
      } else if (f.type == kWindowUpdate) {
        const std::int64_t inc = be32(0) & 0x7fffffff;
        (f.stream == 0 ? connection_window : windows[f.stream]) += inc;
      }
      frames.push_back(std::move(f));
    }
    in.erase(0, used);
    return true;
  }
};

TEST_F(Http2ServerTest, BufferedBodiesAreGrantedWindowOnlyWhenAdmittedToTheConnectionsBudget) {
  run([]() -> rt::Task<void> {
    constexpr std::size_t kLimit = 4 << 20;
    RouteSet routes;
    routes.post("/hold", [](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
      co_return text_response(200, std::to_string(req.body.size()), "text/plain");
    });
    routes.limit_body("/hold", kLimit);
    auto start = test::serve_on_loopback(routes, {});
    test::Serving served = co_await std::move(start);
    const std::uint16_t port = served.port;
    auto job = [port] {
      WindowedPeer peer;
      peer.fd = test::open_and_send(port, kPreface + frame(kSettings, 0, 0, ""));
      std::map<std::uint32_t, std::size_t> sent;
      for (std::uint32_t id = 1; id < 40; id += 2) {
        peer.send_all(frame(kHeaders, kEndHeaders, id, request_block("POST", "/hold")));
        peer.windows[id] = peer.initial_window;
        sent[id] = 0;
      }
      const std::string chunk(16'384, 'b');
      std::size_t total = 0;
      for (;;) {
        bool progress = false;
        for (auto& [id, n] : sent) {
          const std::int64_t room = std::min({peer.connection_window, peer.windows[id],
                                              static_cast<std::int64_t>(kLimit - 1 - n), std::int64_t{16'384}});
          if (room <= 0) continue;
          peer.send_all(frame(kData, 0, id, std::string_view(chunk).substr(0, static_cast<std::size_t>(room))));
          peer.connection_window -= room;
          peer.windows[id] -= room;
          n += static_cast<std::size_t>(room);
          total += static_cast<std::size_t>(room);
          progress = true;
        }
        while (peer.receive(progress ? 0ms : 500ms)) progress = true;
        if (!progress) break;
      }
      // The oldest body ends: it is answered, whatever the budget.
      peer.send_all(frame(kData, kEndStream, 1, ""));
      while (peer.receive(2000ms) && !answer_statuses(peer.frames).contains(1)) {
      }
      ::close(peer.fd);
      return std::make_pair(total, answer_statuses(peer.frames));
    };
    const auto [total, statuses] = co_await rt::spawn_blocking(std::move(job));
    // The bodies admitted whole to the budget (16 MiB: four of 4 MiB, their length unknown) and a
    // first window (64 KiB) of each other stream, never 20 bodies of 4 MiB.
    EXPECT_GT(total, std::size_t{16} << 20) << total;
    EXPECT_LE(total, (std::size_t{16} << 20) + 16 * 64 * 1024) << total;
    EXPECT_EQ(statuses.count(1), 1u);
    if (statuses.count(1)) {
      EXPECT_EQ(statuses.at(1), "200");
    }
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

// Request bodies keep the pace HTTP/1.1 keeps, stream by stream on one connection: a body that
// sends nothing for the stall time, or trickles below the minimum rate, is answered 408 long
// before the whole-body time-out, read whole or streamed to its handler; bodies that flow, and
// a streamed body whose handler works longer than the stall time between reads, are served, and
// so is a request sent after the cuts.
TEST_F(Http2ServerTest, BodiesThatStallOrTrickleAreCutAndTheConnectionServesOn) {
  run([]() -> rt::Task<void> {
    auto streamed = [](std::chrono::milliseconds work) {
      return [work](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
        if (work.count() > 0) co_await rt::sleep(work);
        auto body = req.take_body_reader(0);
        std::size_t bytes = 0;
        try {
          while (auto piece = co_await body->read()) bytes += piece->size();
        } catch (const BodyReadError& e) {
          co_return body_read_error_response(e);
        }
        co_return text_response(200, std::to_string(bytes), "text/plain");
      };
    };
    RouteSet routes;
    routes.get("/health", &health);
    routes.post("/whole", [](std::shared_ptr<AppState>, Request req) -> rt::Task<Response> {
      co_return text_response(200, std::to_string(req.body.size()), "text/plain");
    });
    routes.post_streamed("/stream", 1 << 20, streamed(0ms));
    routes.post_streamed("/slow", 1 << 20, streamed(2000ms));
    HttpServer::Options options;
    options.body_timeout = 60s;
    options.body_stall_timeout = 1000ms;
    options.body_min_rate = 1000;
    auto start = test::serve_on_loopback(routes, options);
    test::Serving served = co_await std::move(start);

    enum Kind { kStalled, kTrickle, kFlowing, kSlowReader };
    struct Row {
      std::uint32_t id;
      const char* path;
      Kind kind;
      const char* status;
      const char* body;  // of a 200
    };
    // Every 100 ms for 4 s: 20 bytes to a trickle (200 B/s), 300 to a flowing body (3000 B/s).
    const Row rows[] = {
        {1, "/whole", kStalled, "408", ""},       {3, "/stream", kStalled, "408", ""},
        {5, "/whole", kTrickle, "408", ""},       {7, "/stream", kTrickle, "408", ""},
        {9, "/whole", kFlowing, "200", "12000"},  {11, "/stream", kFlowing, "200", "12000"},
        {13, "/slow", kSlowReader, "200", "100"},
    };
    const std::uint16_t port = served.port;
    auto job = [port, &rows] {
      const auto began = std::chrono::steady_clock::now();
      std::string hello = kPreface + frame(kSettings, 0, 0, "");
      for (const Row& r : rows) hello += frame(kHeaders, kEndHeaders, r.id, request_block("POST", r.path));
      const int fd = test::open_and_send(port, hello);
      std::string in;
      std::vector<Frame> frames;
      std::map<std::uint32_t, std::chrono::milliseconds> answered_at;
      auto send_all = [fd](const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
          const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
      };
      // Reads what arrives for `wait`, noting when each stream's answer began.
      auto receive = [&](std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          pollfd p{fd, POLLIN, 0};
          if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
          char buf[65536];
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          in.append(buf, static_cast<std::size_t>(n));
          std::size_t used = 0;
          for (auto& f : parse_frames(in)) {
            used += 9 + f.payload.size();
            if (f.type == kHeaders && !answered_at.contains(f.stream))
              answered_at[f.stream] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            frames.push_back(std::move(f));
          }
          in.erase(0, used);
        }
      };
      for (int step = 0; step < 40; ++step) {
        std::string bytes;
        for (const Row& r : rows) {
          if (r.kind == kTrickle) bytes += frame(kData, 0, r.id, std::string(20, 't'));
          if (r.kind == kFlowing) bytes += frame(kData, 0, r.id, std::string(300, 'f'));
          if (r.kind == kSlowReader && step == 0) bytes += frame(kData, 0, r.id, std::string(100, 's'));
          if (r.kind == kSlowReader && step == 25) bytes += frame(kData, kEndStream, r.id, "");
        }
        send_all(bytes);
        receive(100ms);
      }
      std::string last;
      for (const Row& r : rows)
        if (r.kind == kFlowing) last += frame(kData, kEndStream, r.id, "");
      send_all(last + frame(kHeaders, kEndHeaders | kEndStream, 15, request_block("GET", "/health")));
      for (int i = 0; i < 50 && answer_statuses(frames).size() < std::size(rows) + 1; ++i) receive(100ms);
      ::close(fd);
      return std::make_pair(frames, answered_at);
    };
    const auto [frames, answered_at] = co_await rt::spawn_blocking(std::move(job));

    const auto statuses = answer_statuses(frames);
    std::map<std::uint32_t, std::string> bodies;
    for (const auto& f : frames)
      if (f.type == kData) bodies[f.stream] += f.payload;
    for (const Row& r : rows) {
      EXPECT_TRUE(statuses.contains(r.id)) << "stream " << r.id << " " << r.path;
      if (!statuses.contains(r.id)) continue;
      EXPECT_EQ(statuses.at(r.id), r.status) << "stream " << r.id << " " << r.path;
      if (r.kind == kStalled || r.kind == kTrickle) {
        // Cut within the 4 s the flowing bodies take, never before the stall time.
        EXPECT_GE(answered_at.at(r.id), 1000ms) << "stream " << r.id << " " << r.path;
        EXPECT_LT(answered_at.at(r.id), 4000ms) << "stream " << r.id << " " << r.path;
      } else {
        EXPECT_EQ(bodies[r.id], r.body) << "stream " << r.id << " " << r.path;
      }
    }
    EXPECT_EQ(statuses.contains(15) ? statuses.at(15) : "none", "200");
    EXPECT_FALSE(has_frame(frames, kGoaway));
    served.stop.cancel();
    co_await served.serving.join();
  }());
}

}  // namespace
}  // namespace vq::http
