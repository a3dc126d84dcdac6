#include "infra/channel/wasm_channel_runner.hpp"

#include <vq_plugin_host.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>

#include "common/net/bounded_answer.hpp"
#include "common/util/unicode.hpp"
#include "infra/channel/channel_http.hpp"
#include "infra/channel/channel_websocket.hpp"
#include "infra/plugin/plugin_http.hpp"
#include "infra/plugin/plugin_http_transport.hpp"

namespace vq::channel {
namespace {

vq_str str_of(std::string_view s) { return vq_str{s.data(), s.size()}; }
std::string text_of(vq_str s) { return s.ptr == nullptr ? std::string() : std::string(s.ptr, s.len); }

// The daemon's side of one run, behind the run's host_ctx.
struct ChannelCall {
  std::shared_ptr<ChannelHostState> host;
  std::shared_ptr<plugin::PluginHttpContext> http;
  std::weak_ptr<rt::Runtime> io_runtime;
  std::shared_ptr<ChannelWebSockets> sockets;
};

// An HTTP exchange the guest may stop waiting for: aborted then, or never started.
struct HttpOp {
  std::mutex mutex;
  bool cancelled = false;
  rt::JoinHandle<void> task;
};

// Completes one `http_start` exactly once; dropped without an answer (aborted, or never
// started) it reports the cancel, so the waiting side is always released.
class HttpCompletion {
 public:
  HttpCompletion(vq_http_done done, void* plugin_ctx) : done_(done), ctx_(plugin_ctx) {}
  HttpCompletion(const HttpCompletion&) = delete;
  HttpCompletion& operator=(const HttpCompletion&) = delete;
  ~HttpCompletion() { fail("http request was cancelled"); }

  void succeed(std::uint16_t status, std::string_view body) {
    if (fired_) return;
    fired_ = true;
    const vq_http_response reply{status, nullptr, 0, str_of(body), nullptr};
    done_(ctx_, 1, &reply, vq_str{nullptr, 0});
  }
  void fail(std::string_view message) {
    if (fired_) return;
    fired_ = true;
    done_(ctx_, 0, nullptr, str_of(message));
  }

 private:
  vq_http_done done_;
  void* ctx_;
  bool fired_ = false;
};

rt::Task<void> channel_http_exchange(std::shared_ptr<plugin::PluginHttpContext> http, plugin::HttpRequest request,
                                     std::shared_ptr<HttpCompletion> completion) {
  std::string failure;
  try {
    // The streaming exchange hands over the body's bytes as they are, which the media-type
    // sniffing needs; the whole body is then held, as the connector gets it in one piece, so it
    // has the bound of every whole answer; dropping the stream past it ends the transfer.
    auto result = co_await plugin::plugin_http_stream(std::move(http), std::move(request));
    if (auto* response = std::get_if<plugin::HttpStreamResponse>(&result)) {
      net::BoundedAnswer reader(plugin::kWholeAnswerBound);
      while (auto piece = co_await response->body->read(64 * 1024)) {
        if (!reader.take(*piece)) break;
      }
      if (!reader.passed()) {
        completion->succeed(response->status,
                            channel_response_text(reader.body(), declared_media_type(response->headers)));
        co_return;
      }
      failure = reader.passed_text();
    } else {
      failure = std::get<std::string>(result);
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  completion->fail(failure);
}

void* http_start(void* host_ctx, int32_t, const vq_http_request* req, vq_http_done done, void* plugin_ctx) noexcept {
  std::shared_ptr<HttpCompletion> completion;
  try {
    completion = std::make_shared<HttpCompletion>(done, plugin_ctx);
  } catch (...) {
    done(plugin_ctx, 0, nullptr, str_of("out of memory"));
    return nullptr;
  }
  try {
    const auto* call = static_cast<const ChannelCall*>(host_ctx);
    plugin::HeaderPairs headers;
    for (std::size_t i = 0; i < req->headers_len; ++i) {
      headers.emplace_back(text_of(req->headers[i].name), text_of(req->headers[i].value));
    }
    plugin::HttpRequest request = channel_http_request(
        text_of(req->method), text_of(req->url), std::move(headers),
        req->body_kind == VQ_BODY_TEXT ? std::optional<std::string>(text_of(req->body_text)) : std::nullopt);
    if (auto refused = call->host->check_network(request.url)) {
      completion->fail(*refused);
      return nullptr;
    }
    if (!plugin::detail::is_http_token(request.method)) {
      completion->fail("invalid HTTP method: invalid HTTP method");
      return nullptr;
    }
    auto io = call->io_runtime.lock();
    if (!io) {
      completion->fail("http requests are not available");
      return nullptr;
    }
    auto op = std::make_shared<HttpOp>();
    boost::asio::post(io->executor(), [op, http = call->http, request = std::move(request), completion]() mutable {
      std::lock_guard lock(op->mutex);
      if (op->cancelled) return;
      op->task = rt::spawn(channel_http_exchange(std::move(http), std::move(request), std::move(completion)));
    });
    return new std::shared_ptr<HttpOp>(std::move(op));
  } catch (const std::exception& e) {
    completion->fail(e.what());
    return nullptr;
  }
}

void op_drop(void* op, int32_t cancel) noexcept {
  if (op == nullptr) return;
  auto* held = static_cast<std::shared_ptr<HttpOp>*>(op);
  if (cancel != 0) {
    std::lock_guard lock((*held)->mutex);
    (*held)->cancelled = true;
    (*held)->task.abort();
  }
  delete held;
}

void host_log(void* host_ctx, vq_str level, vq_str message) noexcept {
  try {
    static_cast<const ChannelCall*>(host_ctx)->host->log(text_of(level), text_of(message));
  } catch (...) {
  }
}

void host_ctx_drop(void* host_ctx) noexcept { delete static_cast<ChannelCall*>(host_ctx); }

void host_emit(void* host_ctx, vq_str name, vq_str payload) noexcept {
  try {
    static_cast<const ChannelCall*>(host_ctx)->host->emit(text_of(name), text_of(payload));
  } catch (...) {
  }
}

int32_t host_recv(void* host_ctx, vq_recv_take take, void* out) noexcept {
  try {
    auto pair = static_cast<const ChannelCall*>(host_ctx)->host->recv();
    if (!pair) return 0;
    take(out, str_of(pair->first), str_of(pair->second));
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t host_cancelled(void* host_ctx) noexcept {
  return static_cast<const ChannelCall*>(host_ctx)->host->cancelled() ? 1 : 0;
}

// Calls a WebSocket completion exactly once: with the answer, or, dropped unanswered (the
// operation was aborted or never ran), with the failure.
template <class Done>
class OnceDone {
 public:
  OnceDone(Done done, void* waiter) : done_(done), waiter_(waiter) {}
  OnceDone(const OnceDone&) = delete;
  OnceDone& operator=(const OnceDone&) = delete;
  ~OnceDone() { fail("websocket operation was cancelled"); }
  template <class... A>
  void fire(A... args) {
    if (std::exchange(fired_, true)) return;
    done_(waiter_, args...);
  }
  void fail(std::string_view text);

 private:
  Done done_;
  void* waiter_;
  bool fired_ = false;
};

using OpenDone = void (*)(void*, int32_t, uint64_t, vq_str);
using RecvDone = void (*)(void*, int32_t, vq_str);
template <>
void OnceDone<OpenDone>::fail(std::string_view text) {
  fire(int32_t{0}, uint64_t{0}, str_of(text));
}
template <>
void OnceDone<RecvDone>::fail(std::string_view text) {
  fire(int32_t{2}, str_of(text));
}

// Runs `task` on the daemon's runtime as an operation the guest may cancel.
void* start_op(const ChannelCall& call, rt::Task<void> task) {
  auto io = call.io_runtime.lock();
  if (!io) return nullptr;
  auto op = std::make_shared<HttpOp>();
  auto holder = std::make_shared<rt::Task<void>>(std::move(task));
  boost::asio::post(io->executor(), [op, holder]() mutable {
    std::lock_guard lock(op->mutex);
    if (!op->cancelled) op->task = rt::spawn(std::move(*holder));
  });
  return new std::shared_ptr<HttpOp>(std::move(op));
}

rt::Task<void> open_socket(std::shared_ptr<ChannelWebSockets> sockets, extension::ParsedUrl url,
                           std::vector<std::pair<std::string, std::string>> headers,
                           std::shared_ptr<OnceDone<OpenDone>> done) {
  auto opened = co_await sockets->open(std::move(url), std::move(headers));
  if (auto* id = std::get_if<std::uint64_t>(&opened)) {
    done->fire(int32_t{1}, *id, vq_str{nullptr, 0});
  } else {
    done->fail(std::get<std::string>(opened));
  }
}

rt::Task<void> recv_socket(std::shared_ptr<ChannelWebSockets> sockets, std::uint64_t id, std::uint64_t timeout_ms,
                           std::shared_ptr<OnceDone<RecvDone>> done) {
  auto got = co_await sockets->recv(id, timeout_ms);
  if (auto* frame = std::get_if<std::optional<std::string>>(&got)) {
    if (*frame) {
      done->fire(int32_t{0}, str_of(**frame));
    } else {
      done->fire(int32_t{1}, vq_str{nullptr, 0});
    }
  } else {
    done->fail(std::get<std::string>(got));
  }
}

void* ws_open(void* host_ctx, vq_str url, const vq_kv* headers, size_t headers_len, OpenDone done,
              void* waiter) noexcept {
  auto completion = std::make_shared<OnceDone<OpenDone>>(done, waiter);
  try {
    const auto* call = static_cast<const ChannelCall*>(host_ctx);
    auto judged = call->host->judge_network(text_of(url));
    if (auto* refused = std::get_if<std::string>(&judged)) {
      completion->fail(*refused);
      return nullptr;
    }
    auto target = std::get<extension::ParsedUrl>(std::move(judged));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < headers_len; ++i) pairs.emplace_back(text_of(headers[i].name), text_of(headers[i].value));
    return start_op(*call, open_socket(call->sockets, std::move(target), std::move(pairs), completion));
  } catch (const std::exception& e) {
    completion->fail(e.what());
    return nullptr;
  }
}

int32_t ws_send(void* host_ctx, uint64_t id, vq_str frame, vq_recv_take take, void* out) noexcept {
  try {
    const auto* call = static_cast<const ChannelCall*>(host_ctx);
    if (auto error = call->sockets->send(id, std::string_view(frame.ptr == nullptr ? "" : frame.ptr, frame.len))) {
      take(out, str_of(*error), vq_str{nullptr, 0});
      return 0;
    }
    return 1;
  } catch (const std::exception& e) {
    take(out, str_of(e.what()), vq_str{nullptr, 0});
    return 0;
  }
}

void* ws_recv(void* host_ctx, uint64_t id, uint64_t timeout_ms, RecvDone done, void* waiter) noexcept {
  auto completion = std::make_shared<OnceDone<RecvDone>>(done, waiter);
  try {
    const auto* call = static_cast<const ChannelCall*>(host_ctx);
    return start_op(*call, recv_socket(call->sockets, id, timeout_ms, completion));
  } catch (const std::exception& e) {
    completion->fail(e.what());
    return nullptr;
  }
}

void ws_close(void* host_ctx, uint64_t id) noexcept {
  try {
    static_cast<const ChannelCall*>(host_ctx)->sockets->close(id);
  } catch (...) {
  }
}

const vq_channel_vtable kChannelVtable{
    vq_host_vtable{host_log, http_start, nullptr, op_drop, nullptr, host_ctx_drop},
    host_emit,
    host_recv,
    host_cancelled,
    ws_open,
    ws_send,
    ws_recv,
    ws_close};

struct RunWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
};

void run_done(void* ctx, int32_t ok, vq_str error) noexcept {
  auto* held = static_cast<std::shared_ptr<RunWait>*>(ctx);
  {
    std::lock_guard lock((*held)->mu);
    (*held)->done = true;
    if (ok == 0) (*held)->error = text_of(error);
  }
  (*held)->cv.notify_all();
  delete held;
}

void build_failed(void* ctx, vq_str message) noexcept { *static_cast<std::string*>(ctx) = text_of(message); }

}  // namespace

std::variant<std::shared_ptr<WasmChannelRunner>, std::string> WasmChannelRunner::build() {
  std::string failure;
  vq_channel_runtime* runtime = vq_channel_runtime_new(&kChannelVtable, build_failed, &failure);
  if (runtime == nullptr) return "failed to initialize wasm channel runtime: " + failure;
  std::shared_ptr<WasmChannelRunner> runner(new WasmChannelRunner());
  runner->runtime_ = runtime;
  runner->clients_ = plugin::build_plugin_http_clients();
  runner->io_runtime_ = rt::Runtime::current().weak_from_this();
  return runner;
}

WasmChannelRunner::~WasmChannelRunner() { vq_channel_runtime_free(runtime_); }

std::optional<std::string> WasmChannelRunner::run(const ChannelRun& run) {
  auto http = std::make_shared<plugin::PluginHttpContext>();
  http->network = run.host->network();
  http->credential_placeholder = false;
  http->clients = clients_;
  auto* call = new ChannelCall{run.host, std::move(http), io_runtime_,
                               std::make_shared<ChannelWebSockets>(run.host->stop())};
  const std::string dir = run.config_dir.native();
  const vq_channel_run record{str_of(run.module), str_of(run.config_json), str_of(dir), call};
  auto wait = std::make_shared<RunWait>();
  vq_call* handle = vq_channel_start(runtime_, &record, run_done, new std::shared_ptr<RunWait>(wait));
  std::optional<std::chrono::steady_clock::time_point> stop_seen;
  std::unique_lock lock(wait->mu);
  while (!wait->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return wait->done; })) {
    if (!run.host->cancelled() || handle == nullptr) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!stop_seen) stop_seen = now;
    if (now - *stop_seen >= stop_grace) {
      // The connector ignored its stop signal: end the run (the engine's epoch makes it yield).
      lock.unlock();
      vq_call_release(handle);
      handle = nullptr;
      lock.lock();
    }
  }
  lock.unlock();
  if (handle != nullptr) vq_call_release(handle);
  std::lock_guard relock(wait->mu);
  return wait->error;
}

}  // namespace vq::channel
