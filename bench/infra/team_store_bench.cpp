// Hot paths of the team modules: the deleted-team check (run before queued turns
// launch), listing teams, member entry reading and team.db row decoding.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "domain/fs/tombstone.hpp"
#include "domain/team/roster.hpp"
#include "infra/file_team_store/file_team_store.hpp"
#include "infra/team_db/row_decode.hpp"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("vq-team-bench-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

void BM_IsTeamDeletedCached(benchmark::State& state) {
  TempDir dir;
  for (int i = 0; i < state.range(0); ++i) vq::mark_team_deleted(dir.path, "team_" + std::to_string(i));
  const std::string probe = "team_" + std::to_string(state.range(0) / 2);
  for (auto _ : state) benchmark::DoNotOptimize(vq::is_team_deleted(dir.path, probe));
}
BENCHMARK(BM_IsTeamDeletedCached)->Arg(10)->Arg(1000);

void BM_ListTeams(benchmark::State& state) {
  TempDir dir;
  vq::FileTeamStore store(dir.path);
  for (int i = 0; i < state.range(0); ++i) store.create_team("Team " + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(store.list_teams());
}
BENCHMARK(BM_ListTeams)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_ReadMemberEntries(benchmark::State& state) {
  nlohmann::json members = nlohmann::json::array();
  for (int i = 0; i < state.range(0); ++i) {
    members.push_back({{"id", "mbr_" + std::to_string(i)}, {"agentId", "agt_" + std::to_string(i)},
                       {"title", "Member"}, {"description", "d"}, {"isLead", i == 0},
                       {"position", {{"x", 0}, {"y", 0}}}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(vq::team::read_member_entries(members, "team_x"));
}
BENCHMARK(BM_ReadMemberEntries)->Arg(50);

void BM_DecodeConnectorEventRow(benchmark::State& state) {
  auto db = vq::sqlite::Connection::open(":memory:", {.read_only = false, .create = true, .uri = false});
  auto stmt = db.prepare(
      "SELECT 'e1', 'c1', 'team_x', 'inbound', 'message', 'user', 'Ann', 'u1', 'hello',"
      " '{\"text\":\"hello\",\"attachments\":[1,2,3]}', '{\"platform\":\"x\"}', 'k1', 'ses_1', 'turn_1',"
      " 'agt_1', 1700000000000");
  for (auto _ : state) {
    stmt.reset();
    stmt.step();
    benchmark::DoNotOptimize(vq::team_db::decode_connector_event_row(stmt));
  }
}
BENCHMARK(BM_DecodeConnectorEventRow);

}  // namespace
