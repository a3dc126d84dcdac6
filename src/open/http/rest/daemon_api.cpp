#include "open/http/rest/daemon_api.hpp"
#include "common/json/node.hpp"

#include "biz/daemon/platform_record.hpp"
#include "biz/session_gc/data_dir_gc.hpp"
#include "common/runtime/runtime.hpp"
#include "common/util/time.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/sqlite/pool.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/json_body.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/middleware.hpp"
#include "open/http/server/router_replies.hpp"

#include <algorithm>
#include <thread>

namespace vq::http {
namespace {

using nlohmann::json;

constexpr std::size_t kHotspotsShown = 10;

Response daemon_unauthorized() {
  return json_response_with_status(401, json{{"error", "unauthorized"}, {"success", false}});
}

Response failure_500(std::string_view message) {
  return json_response_with_status(500, json{{"error", message}, {"success", false}});
}

std::uint64_t now_ms_or_zero() {
  const auto ms = unix_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Task<Response> daemon_info(std::shared_ptr<AppState> state, Request) {
  std::function<json()> work = [started = state->started_at_unix_ms] {
    const auto r = daemon::daemon_platform_record(started);
    return json{{"daemonVersion", r.version},
                {"platform", r.platform},
                {"processArchitecture", r.architecture},
                {"startedAtUnixMs", r.started_at_unix_ms}};
  };
  std::string failure;
  try {
    auto task = run_blocking_io("daemon_info", std::move(work));
    co_return json_response_with_status(200, co_await std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return json_error_response(500, failure);
}

Task<Response> daemon_settings(std::shared_ptr<AppState> state, Request) {
  std::function<json()> work = [settings = state->settings] {
    if (!settings) throw Error("[UNAVAILABLE] settings repository is not running");
    return settings->get_model_settings();
  };
  std::string failure;
  try {
    auto task = run_blocking_io("daemon_settings", std::move(work));
    co_return json_response_with_status(200, co_await std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return json_error_response(500, failure);
}

json runtime_tuning() {
  std::size_t workers = 0;
  std::size_t blocking = 64;
  try {
    auto& runtime = rt::Runtime::current();
    workers = runtime.worker_count();
    blocking = runtime.max_blocking_threads();
  } catch (const std::logic_error&) {
    workers = rt::default_worker_threads(std::thread::hardware_concurrency());
  }
  return json{{"workerThreads", workers}, {"maxBlockingThreads", blocking}};
}

json hotspots_json(std::vector<HotspotTracker::Entry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.slow_count != b.slow_count) return a.slow_count > b.slow_count;
    return a.route < b.route;
  });
  json out = json::array();
  for (std::size_t i = 0; i < entries.size() && i < kHotspotsShown; ++i)
    out.push_back({{"method", entries[i].method},
                   {"route", entries[i].route},
                   {"count10s", entries[i].count},
                   {"slowCount10s", entries[i].slow_count}});
  return out;
}

Task<Response> daemon_diagnostics(std::shared_ptr<AppState> state, Request req) {
  if (!check_request_token(req.headers, token_query(req))) co_return daemon_unauthorized();
  const auto pools = sqlite::sqlite_pool_stats();
  json bus = {{"controlLaggedTotal", 0}, {"streamLaggedTotal", 0}};
  if (state->events && state->events->lag_stats()) bus = state->events->lag_stats()->to_json();
  json answer = {
      {"sqlitePools",
       {{"activePools", pools.active_pools}, {"hits", pools.hits}, {"misses", pools.misses}, {"evictions", pools.evictions}}},
      {"eventBus", std::move(bus)},
      {"managedGoals", {{"activeTurns", 0}, {"trippedBreakers", json::array()}}},
      {"httpHotspots", hotspots_json(HotspotTracker::global().window(now_ms_or_zero()))},
      {"runtime", runtime_tuning()}};
  co_return json_response_with_status(200, answer);
}

Task<Response> system_gc(std::shared_ptr<AppState> state, Request req) {
  if (!check_request_token(req.headers, {})) co_return daemon_unauthorized();
  bool dry_run = false;
  if (!req.body.empty()) {
    json body;
    try {
      body = vq::json::parse_value(req.body);
    } catch (const std::exception& e) {
      co_return json_response_with_status(
          400, json{{"error", std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what()}, {"success", false}});
    }
    if (const auto it = body.is_object() ? body.find("dryRun") : body.end(); body.is_object() && it != body.end() && it->is_boolean())
      dry_run = it->get<bool>();
  }
  std::function<json()> work = [state, dry_run] {
    // The report keeps its field order on the wire: it is written as text, not re-sorted.
    return json(session_gc::gc_report_json(session_gc::run_session_gc(state->data_dir, unix_ms(), dry_run)).dump());
  };
  std::string failure;
  try {
    auto task = run_blocking_io("http.system.gc", std::move(work));
    json text = co_await std::move(task);
    co_return json_text_response(200, text.get<std::string>());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure_500(failure);
}

}  // namespace

RouteSet daemon_api_routes() {
  RouteSet s;
  s.get("/api/v1/daemon/info", daemon_info)
      .get("/api/v1/daemon/diagnostics", daemon_diagnostics)
      .get("/api/v1/settings", daemon_settings)
      .post("/api/system/gc", system_gc)
      .refuse_with([](const Request&) { return daemon_unauthorized(); });
  return s;
}

}  // namespace vq::http
