#include "app/serving.hpp"

#include <boost/system/system_error.hpp>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/log/daily_log.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "infra/plugin/wasm_plugin_runtime.hpp"
#include "open/http/app_state.hpp"
#include "open/http/routes.hpp"

namespace vq::app {

namespace {
constexpr std::string_view kLogTarget = "velquined_app::serving";

constexpr std::string_view kSmokeReportDir = "target";
constexpr std::string_view kSmokeReportFile = "p3-plugin-smoke.json";

// IP address and port as the readiness lines show them ("[::1]:8080" for IPv6).
std::string address_with_port(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

nlohmann::ordered_json smoke_report(const std::string& endpoint, const http::ClientResponse& probe,
                                    const std::string& wasm_path, const std::string& input_params,
                                    const extension::PluginInvokeOutput& plugin) {
  nlohmann::ordered_json report;
  report["timestamp"] = format_rfc3339_utc(unix_ms());
  report["component_model"] = "preview3";
  report["target"] = "wasm32-wasip3";
  report["health_check"] = {{"endpoint", endpoint}, {"status", probe.status}, {"body", probe.body}};
  report["plugin_invoke"] = {{"wasm_path", wasm_path},
                             {"plugin_name", plugin.plugin_name},
                             {"input_params", input_params},
                             {"invoke_result", plugin.output}};
  report["runtime_info"] = {{"package_name", "velquine-daemon"},
                            {"binary_name", "velquined"},
                            {"package_version", "0.0.1-dev"},
                            {"component_runtime_version", plugin::WasmPluginRuntime::component_runtime_version()},
                            {"component_runtime_features", {"component-model", "async"}},
                            {"wit_package", "velquine:plugin@0.3.0"},
                            {"wit_path", "libs/velquine-plugin-wit/plugin.wit"}};
  return report;
}
}  // namespace

rt::Task<http::HttpListener> bind_http_listener(std::string host, std::uint16_t port) {
  auto bind = [host, port] { return http::HttpListener::bind(host, port); };
  co_return co_await rt::spawn_blocking(std::move(bind));
}

void print_readiness(const std::string& bound_addr) {
  log::flush();  // start-up log lines come out before the readiness lines
  std::printf("velquine daemon listening on http://%s\n", bound_addr.c_str());
  std::printf("VELQUINE_DAEMON_READY http://%s\n", bound_addr.c_str());
  std::fflush(stdout);
}

http::HttpServer build_router(std::shared_ptr<http::AppState> state, bool loopback_bound, std::uint16_t port) {
  http::RouterOptions options;
  options.loopback_bound = loopback_bound;
  options.listener_port = port;
  return http::HttpServer(http::build_router(std::move(state), std::move(options)));
}

void report_server_join(std::exception_ptr ended) {
  if (!ended) return;
  try {
    std::rethrow_exception(ended);
  } catch (const rt::TaskAborted&) {
  } catch (const boost::system::system_error& e) {
    // The system's message with its number, without the wrapper's own prefix.
    const std::string text = e.code().category() == boost::system::system_category() ? os_error_text(e.code().value())
                                                                                     : e.code().message();
    log::error(kLogTarget, "http server stopped", {{"error", text}});
  } catch (const std::system_error& e) {
    log::error(kLogTarget, "http server stopped", {{"error", os_error_text(e.code())}});
  } catch (const std::exception& e) {
    log::error(kLogTarget, "http server task panicked", {{"error", e.what()}});
  } catch (...) {
    log::error(kLogTarget, "http server task panicked", {{"error", "unknown exception"}});
  }
}

rt::Task<std::exception_ptr> wait_server_end(rt::JoinHandle<void> server) {
  std::exception_ptr ended;
  try {
    co_await server.join();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;  // the wait itself was cancelled, not the server
    ended = std::current_exception();
  }
  co_return ended;
}

rt::Task<void> run_smoke_check(std::string address, std::uint16_t port, Args args,
                               std::shared_ptr<extension::PluginRuntime> plugins) {
  std::string failure;
  http::ClientResponse probe;
  extension::PluginInvokeOutput plugin;
  const std::string wasm_path = args.plugin.value_or(kDefaultSamplePlugin);
  try {
    probe = co_await http::http_get(address, port, "/api/health");
    if (probe.status != 200) throw Error("health check probe failed with status " + std::to_string(probe.status));
    if (!plugins) throw Error(std::string(extension::kPluginRuntimeUnavailable));
    extension::PluginInvocation invocation;
    invocation.input = args.invoke_params;
    invocation.wasm_path = wasm_path;
    plugin = co_await plugins->invoke_plugin(std::move(invocation));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw Error("smoke run failed: " + failure);

  std::printf("Health check status: %d body: %s\n", static_cast<int>(probe.status), probe.body.c_str());
  std::printf("Plugin name: %s\n", plugin.plugin_name.c_str());
  std::printf("Plugin invoke output: %s\n", plugin.output.c_str());
  std::fflush(stdout);

  const std::string endpoint = "http://" + address_with_port(address, port) + "/api/health";
  const std::string text = smoke_report(endpoint, probe, wasm_path, args.invoke_params, plugin).dump(2);
  const std::filesystem::path report = std::filesystem::path(kSmokeReportDir) / kSmokeReportFile;
  auto write = [text, report] {
    std::filesystem::create_directories(report.parent_path());
    atomic_write_file(report, text, AtomicWriteOptions::storage());
  };
  co_await rt::spawn_blocking(std::move(write));
  std::printf("Smoke result recorded to: %s\n", report.string().c_str());
  std::fflush(stdout);
}

}  // namespace vq::app
