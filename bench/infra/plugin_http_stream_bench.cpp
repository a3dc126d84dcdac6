// Throughput of the plugin HTTP functions from a loopback server: one http-stream read in
// guest-sized pieces, one http-request holding the whole body, and many streams at once on
// the one engine thread.
#include "infra/plugin/plugin_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vq;

// Answers every request on every connection with the same body as fast as the socket takes it.
class BlastServer {
 public:
  explicit BlastServer(std::size_t body_size) : body_(body_size, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 256);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~BlastServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blob"; }

 private:
  void serve(int c) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    char buf[8192];
    std::string pending;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      if (pending.find("\r\n\r\n") == std::string::npos) continue;
      pending.clear();
      if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) break;
      if (::send(c, body_.data(), body_.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

std::shared_ptr<plugin::PluginHttpContext> loopback_context() {
  auto ctx = std::make_shared<plugin::PluginHttpContext>();
  ctx->network.allowedHosts = {"127.0.0.1"};
  ctx->clients = plugin::build_plugin_http_clients();
  return ctx;
}

plugin::HttpRequest get(std::string url) { return {"GET", std::move(url), {}, std::nullopt, std::nullopt}; }

rt::Task<std::size_t> drain(std::shared_ptr<plugin::PluginHttpContext> ctx, std::string url, std::size_t read_size) {
  auto opened = co_await plugin::plugin_http_stream(ctx, get(url));
  if (std::holds_alternative<std::string>(opened)) co_return 0;
  auto& body = *std::get<plugin::HttpStreamResponse>(opened).body;
  std::size_t total = 0;
  while (auto piece = co_await body.read(read_size)) total += piece->size();
  co_return total;
}

rt::Task<std::size_t> drain_many(std::shared_ptr<plugin::PluginHttpContext> ctx, std::string url, int streams) {
  std::vector<rt::JoinHandle<std::size_t>> handles;
  for (int i = 0; i < streams; ++i) handles.push_back(rt::spawn(drain(ctx, url, 64 * 1024)));
  std::size_t total = 0;
  for (auto& h : handles) total += co_await h.join();
  co_return total;
}

void BM_StreamRead(benchmark::State& state) {
  const auto read_size = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBody = 16u << 20;
  BlastServer server(kBody);
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto ctx = loopback_context();
  for (auto _ : state) {
    const std::size_t got = runtime->block_on(drain(ctx, server.url(), read_size));
    if (got != kBody) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_StreamRead)->Arg(4096)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RequestWholeBody(benchmark::State& state) {
  constexpr std::size_t kBody = 16u << 20;
  BlastServer server(kBody);
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto ctx = loopback_context();
  for (auto _ : state) {
    auto result = runtime->block_on(plugin::plugin_http_request(ctx, get(server.url())));
    if (!std::holds_alternative<plugin::HttpResponse>(result)) state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_RequestWholeBody)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConcurrentStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  constexpr std::size_t kBody = 1u << 20;
  BlastServer server(kBody);
  auto runtime = rt::Runtime::create({.worker_threads = 4});
  auto ctx = loopback_context();
  for (auto _ : state) {
    const std::size_t got = runtime->block_on(drain_many(ctx, server.url(), streams));
    if (got != kBody * static_cast<std::size_t>(streams)) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody * static_cast<std::size_t>(streams)));
}
BENCHMARK(BM_ConcurrentStreams)->Arg(1)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
