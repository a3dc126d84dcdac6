#include "infra/plugin/wasm_plugin_runtime.hpp"

#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/runtime/channel.hpp"
#include "infra/plugin/plugin_http.hpp"
#include "infra/plugin/plugin_preparation.hpp"
#include "vq_plugin_host.h"

#if defined(__SANITIZE_ADDRESS__)
// wasmtime runs guest calls (plugins' and channel connectors') on fibers with stacks of its own,
// which LeakSanitizer does not scan: what a call suspended at exit points to only from its fiber
// is reported as leaked though its store still owns it. Only wasmtime's fiber and concurrent-call
// allocations are spared; the daemon's own stay checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:wasmtime_internal_fiber\nleak:wasmtime::runtime::component::concurrent::\n";
}
#endif

namespace vq::plugin {

namespace fs = std::filesystem;
using extension::PluginFrame;
using extension::PluginFrameStream;
using extension::PluginInvocation;
using extension::PluginInvokeOutput;

namespace {

std::string text_of(vq_str s) { return s.ptr == nullptr ? std::string() : std::string(s.ptr, s.len); }
vq_str str_of(std::string_view s) { return vq_str{s.data(), s.size()}; }

// ------------------------------------------------------------------ host side of one call

// What the host functions of one call read; owned by the plugin host until it lets go.
struct HostCall {
  std::optional<std::string> credential;
  std::shared_ptr<PluginHttpContext> http;
  std::weak_ptr<rt::Runtime> runtime;  // where the call's HTTP exchanges run
};

// Runs `start` on a worker of the runtime; dropped unrun when the runtime is gone.
template <class Fn>
void run_on(const std::weak_ptr<rt::Runtime>& runtime, Fn start) {
  if (auto rt = runtime.lock()) boost::asio::post(rt->executor(), std::move(start));
}

// A host operation the plugin side may cancel: the task is aborted when it is running, and
// never started when the cancel came first.
struct HostOp {
  std::mutex mutex;
  bool cancelled = false;
  rt::JoinHandle<void> task;

  void start(rt::Task<void> task_to_run) {
    std::lock_guard lock(mutex);
    if (!cancelled) task = rt::spawn(std::move(task_to_run));
  }
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    task.abort();
  }
};

// Completes one `http_start` exactly once; dropped without an answer it reports the cancel.
class HttpCompletion {
 public:
  HttpCompletion(vq_http_done done, void* plugin_ctx) : done_(done), ctx_(plugin_ctx) {}
  HttpCompletion(const HttpCompletion&) = delete;
  HttpCompletion& operator=(const HttpCompletion&) = delete;
  ~HttpCompletion() { fail("http request was cancelled"); }

  void succeed(std::uint16_t status, const HeaderPairs& headers, std::string_view body, void* body_stream) {
    if (fired_) return;
    fired_ = true;
    std::vector<vq_kv> pairs;
    pairs.reserve(headers.size());
    for (const auto& [name, value] : headers) pairs.push_back(vq_kv{str_of(name), str_of(value)});
    const vq_http_response response{status, pairs.data(), pairs.size(), str_of(body), body_stream};
    done_(ctx_, 1, &response, vq_str{nullptr, 0});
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

// An `http-stream` body now owned by the plugin side.
struct BodyHandle {
  std::shared_ptr<HttpBodyStream> body;
  std::weak_ptr<rt::Runtime> runtime;
};

// Completes one `body_read` exactly once; dropped without an answer it ends the body.
class BodyCompletion {
 public:
  BodyCompletion(vq_body_done done, void* plugin_ctx) : done_(done), ctx_(plugin_ctx) {}
  BodyCompletion(const BodyCompletion&) = delete;
  BodyCompletion& operator=(const BodyCompletion&) = delete;
  ~BodyCompletion() { deliver(std::nullopt); }

  void deliver(const std::optional<std::string>& chunk) {
    if (fired_) return;
    fired_ = true;
    if (chunk) {
      done_(ctx_, 1, str_of(*chunk));
    } else {
      done_(ctx_, 0, vq_str{nullptr, 0});
    }
  }

 private:
  vq_body_done done_;
  void* ctx_;
  bool fired_ = false;
};

HttpRequest copy_request(const vq_http_request& r) {
  HttpRequest request;
  request.method = text_of(r.method);
  request.url = text_of(r.url);
  for (std::size_t i = 0; i < r.headers_len; ++i) {
    request.headers.emplace_back(text_of(r.headers[i].name), text_of(r.headers[i].value));
  }
  if (r.body_kind == VQ_BODY_TEXT) {
    request.body = text_of(r.body_text);
  } else if (r.body_kind == VQ_BODY_MULTIPART) {
    std::vector<FormPart> parts;
    for (std::size_t i = 0; i < r.parts_len; ++i) {
      const vq_form_part& p = r.parts[i];
      FormPart part;
      part.name = text_of(p.name);
      part.value = text_of(p.value);
      if (p.has_filename) part.filename = text_of(p.filename);
      if (p.has_content_type) part.content_type = text_of(p.content_type);
      parts.push_back(std::move(part));
    }
    request.body = std::move(parts);
  }
  if (r.has_timeout) request.timeout_ms = r.timeout_ms;
  return request;
}

rt::Task<void> run_http_exchange(StartedHttp started, bool streaming, std::weak_ptr<rt::Runtime> runtime,
                                 std::shared_ptr<HttpCompletion> completion) {
  try {
    if (!streaming) {
      HttpResult<HttpResponse> result = co_await finish_plugin_http_request(std::move(started));
      if (auto* response = std::get_if<HttpResponse>(&result)) {
        completion->succeed(response->status, response->headers, response->body, nullptr);
      } else {
        completion->fail(std::get<std::string>(result));
      }
      co_return;
    }
    HttpResult<HttpStreamResponse> result = co_await finish_plugin_http_stream(std::move(started));
    if (auto* response = std::get_if<HttpStreamResponse>(&result)) {
      auto* body = new BodyHandle{std::shared_ptr<HttpBodyStream>(std::move(response->body)), std::move(runtime)};
      completion->succeed(response->status, response->headers, {}, body);
    } else {
      completion->fail(std::get<std::string>(result));
    }
  } catch (const std::exception& e) {
    completion->fail(e.what());
  }
}

rt::Task<void> run_body_read(std::shared_ptr<HttpBodyStream> body, std::size_t max,
                             std::shared_ptr<BodyCompletion> completion) {
  try {
    std::optional<std::string> chunk = co_await body->read(max);
    completion->deliver(chunk);
  } catch (const std::exception&) {
    completion->deliver(std::nullopt);
  }
}

void host_log(void* host_ctx, vq_str level, vq_str message) noexcept {
  try {
    const auto* call = static_cast<const HostCall*>(host_ctx);
    const std::string text = redact_credential(text_of(message), call->credential);
    const std::string_view name(level.ptr == nullptr ? "" : level.ptr, level.len);
    log::Level chosen = log::Level::info;
    if (name == "error") {
      chosen = log::Level::error;
    } else if (name == "warn") {
      chosen = log::Level::warn;
    } else if (name == "debug") {
      chosen = log::Level::debug;
    }
    if (log::enabled(chosen, kPluginLogTarget)) log::emit(chosen, kPluginLogTarget, text, {});
  } catch (...) {
    // a log line that cannot be written is dropped
  }
}

void* host_http_start(void* host_ctx, int32_t streaming, const vq_http_request* request, vq_http_done done,
                      void* plugin_ctx) noexcept {
  std::shared_ptr<HttpCompletion> completion;
  try {
    completion = std::make_shared<HttpCompletion>(done, plugin_ctx);
  } catch (...) {
    done(plugin_ctx, 0, nullptr, str_of("out of memory"));
    return nullptr;
  }
  try {
    const auto* call = static_cast<const HostCall*>(host_ctx);
    auto op = std::make_shared<HostOp>();
    // The request goes to the HTTP engine from this thread; only the wait for its answer moves
    // to the runtime, so no thread has to wake before the request leaves.
    auto start = [op, completion, started = start_plugin_http(call->http, copy_request(*request)),
                  streaming = streaming != 0, runtime = call->runtime]() mutable {
      op->start(run_http_exchange(std::move(started), streaming, runtime, std::move(completion)));
    };
    run_on(call->runtime, std::move(start));
    return new std::shared_ptr<HostOp>(std::move(op));
  } catch (const std::exception& e) {
    completion->fail(e.what());
    return nullptr;
  }
}

void* host_body_read(void* body, std::size_t max, vq_body_done done, void* plugin_ctx) noexcept {
  std::shared_ptr<BodyCompletion> completion;
  try {
    completion = std::make_shared<BodyCompletion>(done, plugin_ctx);
  } catch (...) {
    done(plugin_ctx, 0, vq_str{nullptr, 0});
    return nullptr;
  }
  try {
    const auto* handle = static_cast<const BodyHandle*>(body);
    auto op = std::make_shared<HostOp>();
    auto start = [op, completion, stream = handle->body, max]() mutable {
      op->start(run_body_read(std::move(stream), max, std::move(completion)));
    };
    run_on(handle->runtime, std::move(start));
    return new std::shared_ptr<HostOp>(std::move(op));
  } catch (...) {
    completion->deliver(std::nullopt);
    return nullptr;
  }
}

void host_op_drop(void* op, int32_t cancel) noexcept {
  if (op == nullptr) return;
  auto* held = static_cast<std::shared_ptr<HostOp>*>(op);
  try {
    if (cancel != 0) (*held)->cancel();
  } catch (...) {
  }
  delete held;
}

void host_body_drop(void* body) noexcept {
  if (body == nullptr) return;
  auto* handle = static_cast<BodyHandle*>(body);
  try {
    // The response is let go on the runtime that owns its transfer.
    auto release = [stream = std::move(handle->body)]() mutable { stream.reset(); };
    run_on(handle->runtime, std::move(release));
  } catch (...) {
  }
  delete handle;
}

void host_ctx_drop(void* host_ctx) noexcept { delete static_cast<HostCall*>(host_ctx); }

const vq_host_vtable kHostVtable{host_log, host_http_start, host_body_read, host_op_drop, host_body_drop, host_ctx_drop};

// ------------------------------------------------------------------ calls

struct CallRelease {
  void operator()(vq_call* call) const noexcept { vq_call_release(call); }
};
using CallHandle = std::unique_ptr<vq_call, CallRelease>;

// The C form of an invocation; the strings point into `source` and `resolved`.
class CInvocation {
 public:
  CInvocation(const PluginInvocation& source, const fs::path& component, const std::string& input, HostCall* host) {
    for (const auto& [name, value] : source.env) env_.push_back(vq_kv{str_of(name), str_of(value)});
    for (const auto& dir : source.read_only_dirs) {
      dirs_.push_back(vq_ro_dir{str_of(dir.guest_path), str_of(dir.host_path.native())});
    }
    value_.component_path = str_of(component.native());
    value_.input = str_of(input);
    value_.env = env_.data();
    value_.env_len = env_.size();
    value_.has_writable_dir = source.writable_dir.has_value() ? 1 : 0;
    value_.writable_dir = source.writable_dir ? str_of(source.writable_dir->native()) : vq_str{nullptr, 0};
    value_.ro_dirs = dirs_.data();
    value_.ro_dirs_len = dirs_.size();
    value_.host_ctx = host;
  }
  const vq_invocation* get() const { return &value_; }

 private:
  std::vector<vq_kv> env_;
  std::vector<vq_ro_dir> dirs_;
  vq_invocation value_{};
};

std::unique_ptr<HostCall> host_call(const PluginInvocation& inv, std::shared_ptr<PluginHttpClients> clients) {
  auto http = std::make_shared<PluginHttpContext>();
  http->network = plugin_network_permissions(inv.permissions);
  http->credential = inv.credential;
  http->allowed_base_url = inv.allowed_base_url;
  http->provider_proxy = inv.provider_proxy;
  for (const auto& m : inv.media_handles) {
    MediaHandleEntry entry;
    if (const auto* bytes = std::get_if<std::string>(&m.content)) {
      entry.content = *bytes;
    } else {
      entry.content = std::get<fs::path>(m.content);
    }
    entry.handle = m.handle;
    entry.media_type = m.media_type;
    entry.file_name = m.file_name;
    http->media_handles.push_back(std::move(entry));
  }
  http->clients = std::move(clients);
  auto call = std::make_unique<HostCall>();
  call->credential = inv.credential;
  call->http = std::move(http);
  call->runtime = rt::Runtime::current().weak_from_this();
  return call;
}

struct Outcome {
  int32_t status = VQ_STATUS_CANCELLED;
  std::string name;
  std::string text;
};

[[noreturn]] void throw_failure(const Outcome& outcome, const std::optional<std::string>& credential) {
  if (outcome.status == VQ_STATUS_ERROR_MASKED) throw Error(redact_credential(outcome.text, credential));
  throw Error(outcome.text);
}

void on_invoke_done(void* ctx, int32_t status, vq_str name, vq_str text) noexcept {
  std::unique_ptr<rt::oneshot::Sender<Outcome>> tx(static_cast<rt::oneshot::Sender<Outcome>*>(ctx));
  try {
    tx->send(Outcome{status, text_of(name), text_of(text)});
  } catch (...) {
  }
}

// The call's side of a stream, owned by the plugin host until the stream's final event.
struct StreamState {
  std::optional<std::string> credential;
  rt::oneshot::Sender<Outcome> started;
  rt::mpsc::UnboundedSender<PluginFrame> frames;
};

void on_stream_event(void* ctx, int32_t kind, int32_t status, vq_str text) noexcept {
  auto* state = static_cast<StreamState*>(ctx);
  try {
    switch (kind) {
      case VQ_STREAM_STARTED:
        state->started.send(Outcome{VQ_STATUS_OK, {}, {}});
        return;
      case VQ_STREAM_FRAME:
        state->frames.send(PluginFrame{text_of(text), false});
        return;
      case VQ_STREAM_ERROR: {
        std::string message = text_of(text);
        if (status == VQ_STATUS_ERROR_MASKED) message = redact_credential(std::move(message), state->credential);
        state->frames.send(PluginFrame{std::move(message), true});
        return;
      }
      case VQ_STREAM_START_FAILED:
        state->started.send(Outcome{status, {}, text_of(text)});
        break;
      default:  // VQ_STREAM_END
        break;
    }
  } catch (...) {
  }
  delete state;  // the final event: the frame channel's sender goes with it
}

class WasmFrameStream final : public PluginFrameStream {
 public:
  WasmFrameStream(rt::mpsc::Receiver<PluginFrame> frames, CallHandle call)
      : frames_(std::move(frames)), call_(std::move(call)) {}

  rt::Task<std::optional<PluginFrame>> next() override {
    std::optional<PluginFrame> item = co_await frames_.recv();
    if (item) vq_call_grant(call_.get(), 1);  // its place in the channel is free again
    co_return item;
  }

 private:
  rt::mpsc::Receiver<PluginFrame> frames_;
  CallHandle call_;  // released first: stops the plugin before the channel closes
};

void on_build_error(void* ctx, vq_str message) noexcept {
  try {
    *static_cast<std::string*>(ctx) = text_of(message);
  } catch (...) {
  }
}

}  // namespace

WasmPluginRuntime::WasmPluginRuntime(vq_runtime* handle, std::shared_ptr<PluginHttpClients> clients)
    : handle_(handle), clients_(std::move(clients)) {}

WasmPluginRuntime::~WasmPluginRuntime() { vq_runtime_free(handle_); }

std::shared_ptr<WasmPluginRuntime> WasmPluginRuntime::build() {
  std::string failure;
  vq_runtime* handle = vq_runtime_new(&kHostVtable, on_build_error, &failure);
  if (handle == nullptr) throw Error(failure.empty() ? std::string("failed to build plugin runtime") : failure);
  std::shared_ptr<PluginHttpClients> clients;
  try {
    clients = build_plugin_http_clients();
  } catch (...) {
    vq_runtime_free(handle);
    throw;
  }
  return std::shared_ptr<WasmPluginRuntime>(new WasmPluginRuntime(handle, std::move(clients)));
}

namespace {

class FirstUsePluginRuntime final : public extension::PluginRuntime {
 public:
  rt::Task<PluginInvokeOutput> invoke_plugin(PluginInvocation invocation) override {
    std::shared_ptr<WasmPluginRuntime> runtime = built();
    auto call = runtime->invoke_plugin(std::move(invocation));
    co_return co_await std::move(call);
  }
  rt::Task<std::unique_ptr<extension::PluginFrameStream>> invoke_plugin_stream(PluginInvocation invocation) override {
    std::shared_ptr<WasmPluginRuntime> runtime = built();
    auto call = runtime->invoke_plugin_stream(std::move(invocation));
    co_return co_await std::move(call);
  }
  // Nothing is made ahead before the engine is built.
  void release_prepared_instances() override {
    std::shared_ptr<WasmPluginRuntime> runtime;
    {
      std::lock_guard lock(built_mutex_);
      runtime = runtime_;
    }
    if (runtime) runtime->release_prepared_instances();
  }

 private:
  std::shared_ptr<WasmPluginRuntime> built() {
    std::call_once(once_, [this] {
      try {
        auto runtime = WasmPluginRuntime::build();
        std::lock_guard lock(built_mutex_);
        runtime_ = std::move(runtime);
      } catch (const std::exception& e) {
        failure_ = std::string("failed to initialize wasmtime runtime: ") + e.what();
        log::error(kPluginLogTarget, "plugin runtime unavailable", {{"error", failure_}});
      }
    });
    if (!runtime_) throw Error(failure_);
    return runtime_;
  }

  std::once_flag once_;
  std::mutex built_mutex_;  // runtime_ as release_prepared_instances reads it before the build
  std::shared_ptr<WasmPluginRuntime> runtime_;
  std::string failure_;
};

}  // namespace

std::shared_ptr<extension::PluginRuntime> wasm_plugin_runtime_on_first_use() {
  return std::make_shared<FirstUsePluginRuntime>();
}

std::uint64_t WasmPluginRuntime::compiled_components() const { return vq_runtime_compiled_count(handle_); }

std::uint64_t WasmPluginRuntime::live_stores() const { return vq_runtime_live_stores(handle_); }

std::uint64_t WasmPluginRuntime::spare_instances() const { return vq_runtime_spare_count(handle_); }

void WasmPluginRuntime::release_prepared_instances() { vq_runtime_release_spares(handle_); }

std::string WasmPluginRuntime::component_runtime_version() { return text_of(vq_component_runtime_version()); }

rt::Task<PluginInvokeOutput> WasmPluginRuntime::invoke_plugin(PluginInvocation invocation) {
  const fs::path component = resolve_plugin_component_path(invocation.wasm_path);
  const std::string input = inject_entry_func(std::move(invocation.input), invocation.entry_func);
  auto [tx, rx] = rt::oneshot::channel<Outcome>();
  CallHandle call;
  {
    std::unique_ptr<HostCall> host = host_call(invocation, clients_);
    CInvocation c(invocation, component, input, host.release());  // the plugin host owns it now
    auto* waiter = new rt::oneshot::Sender<Outcome>(std::move(tx));
    call.reset(vq_invoke(handle_, c.get(), on_invoke_done, waiter));
  }
  // Dropping this task releases `call`, which stops the guest.
  const std::optional<Outcome> outcome = co_await rx.recv();
  if (!outcome) throw Error("plugin call was cancelled");
  if (outcome->status != VQ_STATUS_OK) throw_failure(*outcome, invocation.credential);
  co_return PluginInvokeOutput{redact_credential(outcome->name, invocation.credential),
                               redact_credential(outcome->text, invocation.credential)};
}

rt::Task<std::unique_ptr<PluginFrameStream>> WasmPluginRuntime::invoke_plugin_stream(PluginInvocation invocation) {
  const fs::path component = resolve_plugin_component_path(invocation.wasm_path);
  const std::string input = inject_entry_func(std::move(invocation.input), invocation.entry_func);
  auto [started_tx, started_rx] = rt::oneshot::channel<Outcome>();
  auto [frames_tx, frames_rx] = rt::mpsc::unbounded_channel<PluginFrame>();
  CallHandle call;
  {
    std::unique_ptr<HostCall> host = host_call(invocation, clients_);
    CInvocation c(invocation, component, input, host.release());
    auto* state = new StreamState{invocation.credential, std::move(started_tx), std::move(frames_tx)};
    call.reset(vq_invoke_stream(handle_, c.get(), on_stream_event, state));
  }
  const std::optional<Outcome> started = co_await started_rx.recv();
  if (!started) throw Error("plugin call was cancelled");
  if (started->status != VQ_STATUS_OK) throw_failure(*started, invocation.credential);
  co_return std::make_unique<WasmFrameStream>(std::move(frames_rx), std::move(call));
}

}  // namespace vq::plugin
