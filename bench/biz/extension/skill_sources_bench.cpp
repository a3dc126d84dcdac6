// The skill listings the Connect skill methods and the skill tools stand on: the local skill
// folders and the full list of skill sources, read from disk (caches dropped before each run)
// and answered from the one-second cache, over 100 installed packages with 5 skills each and
// 50 local skills.
#include "biz/extension/skill_sources.hpp"
#include "domain/extension/skill_cache.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\nbody\n"; }

// Built on first use, removed when the program ends.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("vq-skill-bench-" + std::to_string(::getpid()));
  Fixture() {
    const fs::path data = dir / "data";
    for (int p = 0; p < 100; ++p) {
      const std::string name = "pkg" + std::to_string(p);
      json skills = json::array();
      for (int s = 0; s < 5; ++s) {
        const std::string skill = "skill" + std::to_string(s);
        skills.push_back({{"id", skill}, {"name", skill}, {"prompt_template", "Use it."}});
        write(data / "plugin" / "files" / ("@acme." + name) / "skills" / skill / "SKILL.md", skill_md(skill));
      }
      write(data / "plugin" / "files" / ("@acme." + name) / "manifest.json",
            json{{"id", "@acme/" + name}, {"name", name}, {"version", "1.0.0"}, {"skills", skills}}.dump());
    }
    for (int l = 0; l < 50; ++l)
      write(dir / "home" / ".agents" / "skills" / ("local-" + std::to_string(l)) / "SKILL.md", skill_md("local"));
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("VELQUINE_DATA_DIR", data.c_str(), 1);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& fixture() {
  static const Fixture instance;
  return instance.dir;
}

void BM_SkillSourcesFromDisk(benchmark::State& state) {
  const fs::path data = fixture() / "data";
  for (auto _ : state) {
    vq::extension::invalidate_skill_caches();
    benchmark::DoNotOptimize(vq::extension::list_skill_extensions(data));
  }
}
BENCHMARK(BM_SkillSourcesFromDisk)->Unit(benchmark::kMillisecond);

void BM_SkillSourcesKept(benchmark::State& state) {
  const fs::path data = fixture() / "data";
  vq::extension::list_skill_extensions(data);
  for (auto _ : state) benchmark::DoNotOptimize(vq::extension::list_skill_extensions(data));
}
BENCHMARK(BM_SkillSourcesKept)->Unit(benchmark::kMicrosecond);

void BM_LocalSkillsFromDisk(benchmark::State& state) {
  const fs::path data = fixture() / "data";
  for (auto _ : state) {
    vq::extension::invalidate_skill_caches();
    benchmark::DoNotOptimize(vq::extension::list_local_skills(data));
  }
}
BENCHMARK(BM_LocalSkillsFromDisk)->Unit(benchmark::kMillisecond);

}  // namespace
