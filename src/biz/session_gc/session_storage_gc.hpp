#pragma once
// Clean-up of one agent's session database: slims the metadata of retired messages, archives
// idle sessions and purges old ones (never a live team's main session or a session with work
// in flight), drops the teams' references to purged sessions and vacuums a fragmented file.
// Blocking; callers run it on the blocking pool.
//
//   auto index = session_gc::load_team_session_index(data_dir);
//   AgentGcReport r = session_gc::gc_session_storage(data_dir, "agt_x", index, unix_ms(), /*dry_run=*/false);
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "infra/sqlite_session_repository/gc.hpp"

namespace vq::session_gc {

struct TeamSessionIndex {
  std::set<std::string> teams;             // every team folder with a valid team id
  std::set<std::string> main_session_ids;  // sessions some team registers with role "main"
};

struct AgentGcReport {
  std::string agent_id;
  std::string session_db;
  std::uint64_t slimmed_messages = 0;
  std::uint64_t slimmed_bytes = 0;
  std::uint64_t archived_sessions = 0;
  std::uint64_t deleted_sessions = 0;
  std::vector<std::string> deleted_session_ids;  // in purge order
  std::uint64_t protected_main_sessions = 0;
  std::uint64_t protected_unreflected_sessions = 0;
  std::uint64_t pruned_team_session_refs = 0;
  bool vacuumed = false;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t bytes_freed = 0;
  bool operator==(const AgentGcReport&) const = default;
};

// {"agentId", "sessionDb", "slimmedMessages", ..., "bytesFreed"} in field order.
nlohmann::ordered_json agent_gc_report_json(const AgentGcReport& report);

// What the rules decide for the sessions of one database.
struct SessionGcPlan {
  std::vector<std::string> archive;  // in statistics order
  std::vector<std::string> purge;    // rule purges, then the count limit's, then the total cap's
  std::uint64_t protected_main = 0;
  std::uint64_t protected_unreflected = 0;
};

// The archive and purge decisions for the statistics rows of one database at `now`.
SessionGcPlan plan_session_gc(const std::vector<session::GcSessionStats>& sessions, const TeamSessionIndex& index,
                              std::int64_t now_unix_ms);

// Never fails: unreadable team databases are skipped, failed reads logged.
TeamSessionIndex load_team_session_index(const std::filesystem::path& data_dir);

// A missing database gives a report with every count 0. Throws the first failure of opening,
// reading, slimming, archiving or purging; steps already committed stay.
AgentGcReport gc_session_storage(const std::filesystem::path& data_dir, const std::string& agent_id,
                                 const TeamSessionIndex& index, std::int64_t now_unix_ms, bool dry_run);

}  // namespace vq::session_gc
