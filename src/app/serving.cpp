#include "app/serving.hpp"

#include <boost/system/system_error.hpp>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "open/http/app_state.hpp"
#include "open/http/routes.hpp"

namespace vq::app {

namespace {
constexpr std::string_view kLogTarget = "velquined_app::serving";

// Stand-in until the WebAssembly plugin runtime exists: a missing component is reported the
// way the loader reports it; an existing one cannot be run yet.
std::string load_plugin_component(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return "failed to load plugin component " + path + ": " +
           std::make_error_code(std::errc::no_such_file_or_directory).message();
  }
  return "failed to load plugin component " + path + ": the WebAssembly plugin runtime is not available yet";
}
}  // namespace

rt::Task<http::HttpListener> bind_http_listener(std::string host, std::uint16_t port) {
  auto bind = [host, port] { return http::HttpListener::bind(host, port); };
  co_return co_await rt::spawn_blocking(std::move(bind));
}

void print_readiness(const std::string& bound_addr) {
  std::printf("velquine daemon listening on http://%s\n", bound_addr.c_str());
  std::printf("VELQUINE_DAEMON_READY http://%s\n", bound_addr.c_str());
  std::fflush(stdout);
}

http::HttpServer build_router(std::shared_ptr<http::AppState> state, bool loopback_bound) {
  http::RouterOptions options;
  options.loopback_bound = loopback_bound;
  return http::HttpServer(http::build_router(std::move(state), std::move(options)));
}

void report_server_join(std::exception_ptr ended) {
  if (!ended) return;
  try {
    std::rethrow_exception(ended);
  } catch (const rt::TaskAborted&) {
  } catch (const boost::system::system_error& e) {
    log::error(kLogTarget, "http server stopped", {{"error", e.what()}});
  } catch (const std::system_error& e) {
    log::error(kLogTarget, "http server stopped", {{"error", e.what()}});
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

rt::Task<void> run_smoke_check(std::string address, std::uint16_t port, Args args) {
  std::string failure;
  try {
    const http::ClientResponse probe = co_await http::http_get(address, port, "/api/health");
    if (probe.status != 200) failure = "health check probe failed with status " + std::to_string(probe.status);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) failure = load_plugin_component(args.plugin.value_or(kDefaultSamplePlugin));
  // Until the plugin runtime exists every run ends here; the report is written by the run
  // that can invoke the plugin.
  throw Error("smoke run failed: " + failure);
}

}  // namespace vq::app
