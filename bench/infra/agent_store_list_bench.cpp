// Listing the agents of a folder: warm (every profile served from the cache after three
// metadata calls per agent) and cold (every agent.json read, parsed and resolved again).
#include "infra/agent_store/agent_store.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using vq::agent_store::ToolDef;

struct Fixture {
  fs::path agents;
  std::vector<ToolDef> tools;
  std::vector<std::string> ids;

  explicit Fixture(int count) {
    char tmpl[] = "/tmp/vq_agent_bench_XXXXXX";
    agents = fs::path(mkdtemp(tmpl)) / "agents";
    for (int i = 0; i < 30; ++i)
      tools.push_back({"@velquine.core:tool" + std::to_string(i) + ".run", "a tool that does things",
                       {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}});
    for (int i = 0; i < count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "agt_%05d", i);
      ids.emplace_back(id);
      fs::create_directories(agents / id / "workspace");
      nlohmann::json doc = {{"id", id},
                            {"likeness", "a patient helper who explains things"},
                            {"name", "小助手"},
                            {"systemPrompt", std::string(600, 'x')},
                            {"roleModels", {"Ada", "Grace"}},
                            {"tools", {"@velquine.core:tool1.run", "@velquine.core:tool7.run"}}};
      std::ofstream(agents / id / "agent.json") << doc.dump(2);
    }
  }
  ~Fixture() { fs::remove_all(agents.parent_path()); }
};

Fixture& fixture() {
  static Fixture f(500);
  return f;
}

void BM_ListAgentsWarm(benchmark::State& state) {
  auto& f = fixture();
  vq::agent_store::list_agent_profiles(f.agents, f.tools, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(vq::agent_store::list_agent_profiles(f.agents, f.tools, std::nullopt));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ListAgentsWarm)->Unit(benchmark::kMillisecond);

void BM_ListAgentsCold(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    for (const auto& id : f.ids) vq::agent_store::invalidate_agent(f.agents, id);
    benchmark::DoNotOptimize(vq::agent_store::list_agent_profiles(f.agents, f.tools, std::nullopt));
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ListAgentsCold)->Unit(benchmark::kMillisecond);

}  // namespace
