// Streamed bodies and WebSocket sessions through the real HTTP server, in process.
#include "common/runtime/runtime.hpp"
#include "domain/event/event_bus.hpp"
#include "open/http/app_state.hpp"
#include "open/http/routes.hpp"
#include "open/http/server/http_server.hpp"
#include "open/http/server/router.hpp"
#include "support/ws_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace vq::http {
namespace {

using namespace std::chrono_literals;

// The producer end of the one streamed answer a test asks for.
struct StreamSlot {
  std::mutex mu;
  std::optional<rt::mpsc::Sender<SharedText>> tx;
  std::condition_variable ready;
};
StreamSlot g_slot;

rt::Task<Response> streamed(std::shared_ptr<AppState>, Request) {
  auto [tx, rx] = rt::mpsc::channel<SharedText>(4);
  {
    std::lock_guard lk(g_slot.mu);
    g_slot.tx = std::move(tx);
  }
  g_slot.ready.notify_all();
  Response res = text_response(200, "first", "text/plain");
  res.stream.emplace(std::move(rx));
  co_return res;
}

// The same answer announced as 8 bytes long ("first" and what the producer sends).
rt::Task<Response> sized(std::shared_ptr<AppState> state, Request req) {
  Response res = co_await streamed(std::move(state), std::move(req));
  res.stream_length = 8;
  co_return res;
}

// A raw loopback client that reads a chunked answer piece by piece.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& text) { (void)!::write(fd_, text.data(), text.size()); }
  // The head, through the blank line; "" when the connection ended first.
  std::string head() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return "";
    const auto end = buf_.find("\r\n\r\n") + 4;
    std::string h = buf_.substr(0, end);
    buf_.erase(0, end);
    return h;
  }
  // The next chunk's data ("" for the last chunk); nullopt when the connection ended first.
  std::optional<std::string> chunk() {
    while (buf_.find("\r\n") == std::string::npos)
      if (!fill()) return std::nullopt;
    const auto line_end = buf_.find("\r\n");
    const std::size_t size = std::stoul(buf_.substr(0, line_end), nullptr, 16);
    while (buf_.size() < line_end + 2 + size + 2)
      if (!fill()) return std::nullopt;
    std::string data = buf_.substr(line_end + 2, size);
    buf_.erase(0, line_end + 2 + size + 2);
    return data;
  }
  // The next `n` bytes of a plain body; nullopt when the connection ended first.
  std::optional<std::string> bytes(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string data = buf_.substr(0, n);
    buf_.erase(0, n);
    return data;
  }
  // True when the peer closed the connection (after whatever was left).
  bool at_eof() { return buf_.empty() && !fill(); }

 private:
  bool fill() {
    char tmp[4096];
    const ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

class StreamTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lk(g_slot.mu);
      g_slot.tx.reset();
    }
    state_->events = EventBus::create();
    RouteSet routes = stream_routes();
    routes.get("/test/stream", &streamed);
    routes.get("/test/sized", &sized);
    auto router = std::make_shared<Router>(RouteSet{}, routes, state_);
    auto bind = [] { return HttpListener::bind("127.0.0.1", 0); };
    HttpListener listener = rt_->block_on(rt::spawn_blocking(std::move(bind)));
    port_ = listener.port();
    HttpServer server(router);
    serving_ = rt_->block_on([](HttpServer s, HttpListener l, rt::CancellationToken stop) -> rt::Task<rt::JoinHandle<void>> {
      co_return rt::spawn(s.serve(std::move(l), stop));
    }(server, std::move(listener), stop_));
  }
  void TearDown() override {
    stop_.cancel();
    EXPECT_TRUE(rt_->block_on(rt::timeout(10s, serving_.join())));
  }

  rt::mpsc::Sender<SharedText> producer() {
    std::unique_lock lk(g_slot.mu);
    g_slot.ready.wait_for(lk, 20s, [] { return g_slot.tx.has_value(); });
    return g_slot.tx.value();
  }
  bool send(const rt::mpsc::Sender<SharedText>& tx, std::string text) { return rt_->block_on(tx.send(std::move(text))); }

  // Polls (bounded) until the bus has `n` readers.
  bool wait_receivers(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (state_->events->control_receiver_count() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  rt::CancellationToken stop_;
  rt::JoinHandle<void> serving_;
  std::uint16_t port_ = 0;
};

const std::string kStreamRequest = "GET /test/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(StreamTransport, StreamedBodyArrivesChunkByChunk) {
  RawClient client(port_);
  client.send(kStreamRequest);
  const std::string head = client.head();
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, ::testing::HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(client.chunk(), "first");
  auto tx = producer();
  // Each chunk is read before the next one is produced.
  for (const char* piece : {"a", "bc", "data: x\n\n"}) {
    ASSERT_TRUE(send(tx, piece));
    EXPECT_EQ(client.chunk(), piece);
  }
  tx = {};
  {
    std::lock_guard lk(g_slot.mu);
    g_slot.tx.reset();
  }
  EXPECT_EQ(client.chunk(), "");  // the last chunk: every sender is gone
  // The connection stays usable for the next request.
  client.send(kStreamRequest);
  EXPECT_THAT(client.head(), ::testing::StartsWith("HTTP/1.1 200"));
}

// A stream of known length goes out under its Content-Length, unchunked; a producer that ends
// short of it closes the connection, since the body cannot be completed.
TEST_F(StreamTransport, StreamOfKnownLengthIsSentPlainly) {
  const std::string request = "GET /test/sized HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto end_producer = [&] {
    std::lock_guard lk(g_slot.mu);
    g_slot.tx.reset();
  };
  RawClient client(port_);
  client.send(request);
  std::string head = client.head();
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Length: 8"));
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("chunked")));
  auto tx = producer();
  ASSERT_TRUE(send(tx, "abc"));
  EXPECT_EQ(client.bytes(8), "firstabc");
  tx = {};
  end_producer();
  // Complete: the connection serves the next request, which ends short.
  client.send(request);
  head = client.head();
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Length: 8"));
  tx = producer();
  ASSERT_TRUE(send(tx, "ab"));
  EXPECT_EQ(client.bytes(7), "firstab");
  tx = {};
  end_producer();
  EXPECT_TRUE(client.at_eof());
}

TEST_F(StreamTransport, ClientThatGoesAwayFailsTheProducersSends) {
  RawClient client(port_);
  client.send(kStreamRequest);
  ASSERT_FALSE(client.head().empty());
  EXPECT_EQ(client.chunk(), "first");
  auto tx = producer();
  client.close();
  EXPECT_TRUE(rt_->block_on(rt::timeout(20s, tx.closed())));
  EXPECT_FALSE(send(tx, "late"));
}

TEST_F(StreamTransport, ServerStopEndsOpenStreams) {
  RawClient client(port_);
  client.send(kStreamRequest);
  ASSERT_FALSE(client.head().empty());
  EXPECT_EQ(client.chunk(), "first");
  auto tx = producer();
  stop_.cancel();
  EXPECT_TRUE(rt_->block_on(rt::timeout(10s, serving_.join())));
  EXPECT_EQ(client.chunk(), "");
  EXPECT_TRUE(client.at_eof());
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(StreamTransport, WebSocketGreetsForwardsAndAnswersPings) {
  test::WsClient ws(port_, "/api/rpc/event/stream/ws");
  const std::string greeting = ws.read().value();
  EXPECT_THAT(greeting, ::testing::StartsWith(
                            R"({"type":"CUSTOM","eventType":"connected","event":"connected","payloadJson":"{\"message\":\"ready\"}","timestampUnixMs":)"));
  EXPECT_THAT(greeting, ::testing::HasSubstr(R"("seq":)"));
  EXPECT_THAT(greeting, ::testing::Not(::testing::HasSubstr("origin")));

  ws.ping("are-you-there");
  ws.send_text(" ping ");
  EXPECT_EQ(ws.read(), R"({"event":"pong","eventType":"pong"})");
  EXPECT_THAT(ws.pongs(), ::testing::ElementsAre("are-you-there"));

  ASSERT_TRUE(wait_receivers(1));
  state_->events->publish(new_daemon_event("text_delta", {{"sessionId", "s"}, {"delta", "hi"}}));
  const auto frame = nlohmann::json::parse(ws.read().value());
  EXPECT_EQ(frame["event"], "text_delta");
  EXPECT_EQ(frame["payloadJson"], R"({"delta":"hi","sessionId":"s"})");

  ws.close();
  EXPECT_TRUE(wait_receivers(0));  // the session ended and dropped its subscription
}

// Event `n` of a burst, with a pad whose length varies so that frames of both longer WebSocket
// length forms (16-bit and 64-bit) are sent; the pong reply takes the short one.
DaemonEvent numbered_event(int n, std::size_t pad) {
  return new_daemon_event("text_delta", {{"sessionId", "s"}, {"n", n}, {"pad", std::string(pad, 'x')}});
}

// The payload of an event frame read by a client.
nlohmann::json payload_of(const std::string& frame) {
  return nlohmann::json::parse(nlohmann::json::parse(frame).at("payloadJson").get<std::string>());
}

TEST_F(StreamTransport, BurstReachesEveryClientWholeAndInOrder) {
  constexpr int kClients = 4, kEvents = 3000;  // below the bus's capacity: nobody may lag
  auto pad_of = [](int n) -> std::size_t { return n % 1000 == 7 ? 70'000 : n % 3 == 0 ? 300 : n % 90; };
  std::vector<std::unique_ptr<test::WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<test::WsClient>(port_, "/ws"));
    ASSERT_TRUE(clients.back()->read().has_value());  // greeting
  }
  ASSERT_TRUE(wait_receivers(kClients));
  for (int n = 0; n < kEvents; ++n) state_->events->publish(numbered_event(n, pad_of(n)));
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      for (int n = 0; n < kEvents; ++n) {
        const auto frame = clients[i]->read();
        if (!frame) {
          failures[i] = "connection ended before event " + std::to_string(n);
          return;
        }
        const auto payload = payload_of(*frame);
        if (payload.at("n") != n || payload.at("pad").get<std::string>().size() != pad_of(n)) {
          failures[i] = "event " + std::to_string(n) + " arrived as " + payload.at("n").dump();
          return;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_THAT(failures, ::testing::Each(""));
}

// A client that stops reading holds nobody back: the others get every event, and the stalled
// one, once it reads again, finds whole frames in order with the gap it missed skipped.
TEST_F(StreamTransport, StalledClientDoesNotHoldBackOthers) {
  // More events than the bus keeps for a reader (4096) and more bytes (18 MB) than the
  // stalled connection's socket buffers and queues hold.
  constexpr int kRounds = 6, kPerRound = 1000;
  constexpr std::size_t kPad = 3000;
  test::WsClient stalled(port_, "/ws");
  test::WsClient reader(port_, "/ws");
  ASSERT_TRUE(stalled.read().has_value());
  ASSERT_TRUE(reader.read().has_value());
  ASSERT_TRUE(wait_receivers(2));
  int n = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) state_->events->publish(numbered_event(n + i, kPad));
    for (int i = 0; i < kPerRound; ++i, ++n) {
      const auto frame = reader.read();
      ASSERT_TRUE(frame.has_value()) << "event " << n;
      ASSERT_EQ(payload_of(*frame).at("n"), n);
    }
  }
  // The stalled client, which took nothing while far more than its queue came, was ended: it
  // finds what it was sent, in order, then the end of the connection (with 1008 when the close
  // frame could still go out behind what it left unread).
  int last = -1, received = 0;
  while (const auto frame = stalled.read(5s)) {
    const int got = payload_of(*frame).at("n").get<int>();
    ASSERT_EQ(got, last + 1);
    ASSERT_EQ(payload_of(*frame).at("pad").get<std::string>().size(), kPad);
    last = got;
    ++received;
  }
  EXPECT_LT(received, n);
  if (stalled.close_code()) {
    EXPECT_EQ(*stalled.close_code(), 1008);
  }
}

TEST_F(StreamTransport, ServerStopClosesOpenWebSockets) {
  test::WsClient a(port_, "/ws");
  test::WsClient b(port_, "/ws");
  ASSERT_TRUE(a.read().has_value());
  ASSERT_TRUE(b.read().has_value());
  // The clients read while the server stops, so they answer its close frames.
  std::optional<std::string> last_a = "unset", last_b = "unset";
  std::thread read_a([&] { last_a = a.read(); });
  std::thread read_b([&] { last_b = b.read(); });
  stop_.cancel();
  EXPECT_TRUE(rt_->block_on(rt::timeout(10s, serving_.join())));
  read_a.join();
  read_b.join();
  EXPECT_EQ(last_a, std::nullopt);
  EXPECT_EQ(last_b, std::nullopt);
  EXPECT_EQ(a.close_code(), 1001);  // going away
  EXPECT_EQ(b.close_code(), 1001);
}

TEST_F(StreamTransport, NoUpgradeNoWebSocket) {
  const test::UpgradeRefusal plain = [&] {
    // A GET without the upgrade headers.
    RawClient client(port_);
    client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string head = client.head();
    return test::UpgradeRefusal{static_cast<unsigned>(std::stoi(head.substr(9, 3))), head};
  }();
  EXPECT_EQ(plain.status, 400u);
}

}  // namespace
}  // namespace vq::http
