// The team knowledge prompt section for a team with 500 documents in its database: a few
// standing documents within the always-load budget and a long on-demand catalogue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "biz/team_knowledge/knowledge_section.hpp"
#include "domain/fs/layout.hpp"
#include "infra/team_knowledge/team_knowledge_store.hpp"

namespace {

struct Team {
  Team() {
    dir = std::filesystem::temp_directory_path() / ("vq-bench-knowledge-" + std::to_string(::getpid()));
    vq::layout::ensure_team_dir(dir, "team_bench");
    store = std::make_shared<vq::team_knowledge::TeamKnowledgeStore>(dir);
    for (int i = 0; i < 500; ++i) {
      vq::team::NewKnowledgeDoc doc;
      const bool standing = i < 5;
      doc.kind = standing ? vq::team::KnowledgeKind::Charter
                          : (i % 3 == 0 ? vq::team::KnowledgeKind::Sop : vq::team::KnowledgeKind::Reference);
      doc.title = "Document " + std::to_string(i);
      doc.trigger_summary = "When working on area " + std::to_string(i % 40);
      doc.content_md = std::string(standing ? 3000 : 1500, 'x');
      if (i % 7 == 0) doc.role_scope = "writer";
      store->create_doc("team_bench", doc);
    }
  }
  ~Team() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::shared_ptr<vq::team_knowledge::TeamKnowledgeStore> store;
};

void BM_KnowledgeSection500Docs(benchmark::State& state) {
  Team team;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vq::team_knowledge::build_team_knowledge_section(*team.store, "team_bench", std::string("writer")));
  }
}
BENCHMARK(BM_KnowledgeSection500Docs)->Unit(benchmark::kMillisecond);

}  // namespace
