// The WebSocket event channel end to end: events published on the bus, through the HTTP
// server and its sessions, to 4 WebSocket clients on loopback.
#include "common/runtime/runtime.hpp"
#include "domain/event/event_bus.hpp"
#include "open/http/app_state.hpp"
#include "open/http/routes.hpp"
#include "open/http/server/http_server.hpp"
#include "open/http/server/router.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

constexpr int kClients = 4;

// A client thread that counts the event frames it reads (the greeting excluded).
class CountingClient {
 public:
  explicit CountingClient(std::uint16_t port) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    beast::flat_buffer greeting;
    ws_.read(greeting);
    thread_ = std::thread([this] {
      beast::flat_buffer buffer;
      beast::error_code ec;
      for (;;) {
        ws_.read(buffer, ec);
        if (ec) break;
        buffer.consume(buffer.size());
        received_.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~CountingClient() {
    beast::error_code ignored;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    thread_.join();
  }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// The daemon's HTTP server over a bus, with kClients connected and subscribed.
class Fixture {
 public:
  Fixture() {
    state_->events = vq::EventBus::create();
    auto router = std::make_shared<vq::http::Router>(vq::http::RouteSet{}, vq::http::stream_routes(), state_);
    auto bind = [] { return vq::http::HttpListener::bind("127.0.0.1", 0); };
    vq::http::HttpListener listener = rt_->block_on(vq::rt::spawn_blocking(std::move(bind)));
    const std::uint16_t port = listener.port();
    vq::http::HttpServer server(router);
    serving_ = rt_->block_on([](vq::http::HttpServer s, vq::http::HttpListener l,
                                vq::rt::CancellationToken stop) -> vq::rt::Task<vq::rt::JoinHandle<void>> {
      co_return vq::rt::spawn(s.serve(std::move(l), stop));
    }(server, std::move(listener), stop_));
    for (int i = 0; i < kClients; ++i) clients_.push_back(std::make_unique<CountingClient>(port));
    while (state_->events->control_receiver_count() < kClients) std::this_thread::sleep_for(1ms);
  }
  ~Fixture() {
    stop_.cancel();
    clients_.clear();
    rt_->block_on(vq::rt::timeout(10s, serving_.join()));
  }

  const vq::EventBus& bus() const { return *state_->events; }
  // Waits until every client has read `n` frames.
  void wait_all(std::uint64_t n) const {
    for (const auto& c : clients_)
      while (c->received() < n) std::this_thread::yield();
  }
  const CountingClient& first() const { return *clients_.front(); }

 private:
  std::shared_ptr<vq::rt::Runtime> rt_ = vq::rt::Runtime::create();
  std::shared_ptr<vq::http::AppState> state_ = std::make_shared<vq::http::AppState>();
  vq::rt::CancellationToken stop_;
  vq::rt::JoinHandle<void> serving_;
  std::vector<std::unique_ptr<CountingClient>> clients_;
};

vq::DaemonEvent sample_event() {
  return vq::new_daemon_event("tool_started",
                              nlohmann::json{{"sessionId", "ses_1"}, {"turnId", "turn_1"}, {"toolName", "read_file"}});
}

// Throughput: batches of events, each batch published at once and waited for until all
// kClients have it (a batch stays below the bus's capacity, so nothing is skipped).
void BM_EventsToFourWebSocketClients(benchmark::State& state) {
  Fixture f;
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  const vq::DaemonEvent ev = sample_event();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < batch; ++i) f.bus().publish(ev);
    sent += batch;
    f.wait_all(sent);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(sent * kClients), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsToFourWebSocketClients)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// Delay of one event: from publishing until the first client has read its frame, with all
// kClients connected and idle in between.
void BM_OneEventDelay(benchmark::State& state) {
  Fixture f;
  const vq::DaemonEvent ev = sample_event();
  std::uint64_t seen = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f.bus().publish(ev);
    ++seen;
    while (f.first().received() < seen) std::this_thread::yield();
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    f.wait_all(seen);  // the other clients catch up before the next one
  }
}
BENCHMARK(BM_OneEventDelay)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
