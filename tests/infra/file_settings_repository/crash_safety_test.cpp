// A process killed at arbitrary points while renaming a provider (which rewrites the
// provider list, the model settings and every agent profile that names it) must never leave
// a mixture of old and new files once the next start has recovered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "infra/file_settings_repository/settings_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vq::test::read_json;
using vq::test::write_json;

namespace {

constexpr int kAgents = 3;

std::string prefix_before(const std::string& text, char sep) { return text.substr(0, text.find(sep)); }

// The provider name each file currently refers to; all must agree.
std::vector<std::string> names_in_files(const fs::path& d) {
  std::vector<std::string> names;
  names.push_back(read_json(d / "plugin/datas/@velquine.core/config.json")["providers"][0]["name"]);
  auto models = read_json(d / "core/models.json");
  names.push_back(models["categories"]["chat"]["primaries"][0]["providerInstanceId"]);
  names.push_back(prefix_before(models["categories"]["chat"]["primaries"][0]["id"], ':'));
  for (int i = 0; i < kAgents; ++i)
    names.push_back(prefix_before(read_json(d / ("agents/agt_" + std::to_string(i) + "/agent.json"))["model"], '/'));
  return names;
}

[[noreturn]] void rename_forever(const fs::path& d) {
  try {
    auto repo = vq::open_settings_repository(d);
    for (;;) {
      std::string current = repo->list_providers()[0]["name"];
      std::string next = "P" + std::to_string(std::stoi(current.substr(1)) + 1);
      repo->upsert_provider(json{{"originalName", current}, {"name", next}, {"key", "k"}});
    }
  } catch (...) {
  }
  ::_exit(3);
}

}  // namespace

TEST(SettingsCrashSafety, KilledRenamesNeverLeaveAMixOfOldAndNewFiles) {
  vq::test::ScratchDir dir;
  const fs::path d = dir.path();
  write_json(d / "plugin/datas/@velquine.core/config.json", {{"providers", {{{"name", "P0"}, {"key", "k"}}}}});
  write_json(d / "core/models.json",
             json::parse(R"({"categories":{"chat":{"defaultGroupId":"P0:m","primaries":[
                 {"id":"P0:m","providerInstanceId":"P0","modelId":"m","wireProtocol":"w"}]}}})"));
  for (int i = 0; i < kAgents; ++i)
    write_json(d / ("agents/agt_" + std::to_string(i) + "/agent.json"), {{"model", "P0/x"}});

  std::mt19937 rng(20240611);  // fixed seed: the same kill delays every run
  std::uniform_int_distribution<int> delay_us(0, 25000);
  int interrupted = 0;
  std::string last_name = "P0";
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) rename_forever(d);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the renaming child stopped by itself in round " << round;

    if (fs::exists(d / "core/.tx-journal.json")) ++interrupted;
    auto repo = vq::open_settings_repository(d);  // the next start: recovery
    ASSERT_FALSE(repo->sticky_failure()) << *repo->sticky_failure();
    ASSERT_FALSE(fs::exists(d / "core/.tx-journal.json"));
    auto names = names_in_files(d);
    for (const auto& name : names) ASSERT_EQ(name, names[0]) << "round " << round;
    // Names only move forward: a committed rename is never undone.
    ASSERT_GE(std::stoi(names[0].substr(1)), std::stoi(last_name.substr(1)));
    last_name = names[0];
  }
  RecordProperty("interrupted_changes", interrupted);
  RecordProperty("renames", last_name);
}
