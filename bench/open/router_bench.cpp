// Cost of routing one request: path matching, the hot-spot key, and the whole pipeline
// (CORS, tracing, guard, permit, time-out, handler) for a small JSON answer.
#include "common/runtime/runtime.hpp"
#include "open/http/routes.hpp"
#include "open/http/server/middleware.hpp"
#include "open/http/server/router.hpp"

#include <benchmark/benchmark.h>

namespace {
using namespace vq::http;

Request make(const char* method, const char* target) {
  Request r;
  r.method = method;
  r.target = target;
  r.headers.add("host", "127.0.0.1:4100");
  r.headers.add("user-agent", "bench");
  return r;
}

void BM_RouteFind(benchmark::State& state) {
  auto router = build_router(nullptr);
  const char* paths[] = {"/api/health", "/api/v1/teams/knowledge/rollback", "/api/rpc/session/chat/send",
                         "/api/v1/plugins/p1/renderers/r1/assets/js/app.js", "/nope/at/all"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(router->find("GET", paths[i++ % 5]));
  }
}
BENCHMARK(BM_RouteFind);

void BM_NormalizeRoutePath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalize_route_path("/api/v1/teams/team_ab12/files/0f8e1c2a-1b2c-4d5e-8f90-a1b2c3d4e5f6"));
  }
}
BENCHMARK(BM_NormalizeRoutePath);

void handle_batch(benchmark::State& state, const char* target) {
  auto rt = vq::rt::Runtime::create({.worker_threads = 2});
  HotspotTracker tracker;
  RouterOptions o;
  o.hotspot = &tracker;
  auto router = build_router(nullptr, o);
  constexpr int kBatch = 256;
  for (auto _ : state) {
    rt->block_on([](const Router* r, const char* t) -> vq::rt::Task<void> {
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await r->handle(make("GET", t)));
    }(router.get(), target));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// REST group: permit and time-out race around the handler.
void BM_HandleHealth(benchmark::State& state) { handle_batch(state, "/api/health"); }
BENCHMARK(BM_HandleHealth)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Stream group: permit only.
void BM_HandleConnect(benchmark::State& state) { handle_batch(state, "/velquine.v1.HostService/GetX"); }
BENCHMARK(BM_HandleConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
