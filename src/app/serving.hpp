#pragma once
// The end of start-up: the HTTP listener, the readiness lines, the server task and smoke mode.
#include "app/cli.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "domain/extension/plugin_runtime.hpp"
#include "open/http/app_state.hpp"
#include "open/http/server/http_server.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace vq::app {

inline constexpr const char* kDefaultSamplePlugin =
    "../plugins/sample/target/wasm32-wasip3/release/velquine_plugin_sample.wasm";

// Binds --host/--port on the blocking pool. Throws HttpListener::BindError with the OS message.
rt::Task<http::HttpListener> bind_http_listener(std::string host, std::uint16_t port);

// The two lines the parent process waits for, flushed.
void print_readiness(const std::string& bound_addr);

// The HTTP server over the daemon's router. `loopback_bound`: the listener is on a loopback
// address, so requests naming another host are refused; `port`: the listener's, which names the
// daemon's own web origin.
http::HttpServer build_router(std::shared_ptr<http::AppState> state, bool loopback_bound, std::uint16_t port);

// Logs how the server task ended: an I/O error as "http server stopped", any other fault as
// "http server task panicked"; success and abort are not logged. `ended` is null on success.
void report_server_join(std::exception_ptr ended);

// The server task's outcome without throwing: null when it ended well. Cancellable.
rt::Task<std::exception_ptr> wait_server_end(rt::JoinHandle<void> server);

// Probes GET /api/health on the daemon's own listener, invokes the plugin (--plugin, else the
// sample) and writes target/p3-plugin-smoke.json; throws vq::Error("smoke run failed: ...") on
// the first failure of the probe or the plugin.
rt::Task<void> run_smoke_check(std::string address, std::uint16_t port, Args args,
                               std::shared_ptr<extension::PluginRuntime> plugins);

}  // namespace vq::app
