#include "biz/session_gc/session_storage_gc.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "biz/session_gc/gc_common.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"

namespace vq::session_gc {

namespace stdfs = std::filesystem;
using session::GcSessionStats;

namespace {

using detail::age_ms;
using detail::kLogTarget;
using detail::regular_file_exists;

constexpr std::uint64_t kOneDayMs = 86'400'000;
constexpr std::uint64_t kSevenDaysMs = 604'800'000;
constexpr std::uint64_t kFourteenDaysMs = 1'209'600'000;
constexpr std::size_t kMaxSessionsBeforeLimit = 50;
constexpr std::size_t kMaxArchivedSessions = 30;
constexpr std::size_t kMaxRemainingSessions = 100;

// Prunes the team registers of the purged sessions of live teams, one team database at a time
// in team id order. Failures are logged and that team counts nothing.
std::uint64_t prune_team_refs(const stdfs::path& data_dir, const std::vector<std::string>& purged,
                              const std::unordered_map<std::string, const GcSessionStats*>& by_id,
                              const TeamSessionIndex& index, bool dry_run) {
  std::map<std::string, std::vector<std::string>> by_team;
  for (const auto& id : purged) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const auto& team = it->second->team_id;
    if (team && index.teams.contains(*team)) by_team[*team].push_back(id);
  }
  std::uint64_t pruned = 0;
  for (const auto& [team, ids] : by_team) {
    const std::string path = layout::team_db_path(data_dir, team).string();
    try {
      auto conn = session::open_team_db(path, /*read_only=*/false);
      if (!session::team_db_has_table(*conn, "team_sessions")) continue;
      pruned += session::prune_team_session_refs(*conn, ids, dry_run);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "team session index prune skipped", {{"path", path}, {"error", e.what()}});
    }
  }
  return pruned;
}

}  // namespace

nlohmann::ordered_json agent_gc_report_json(const AgentGcReport& r) {
  nlohmann::ordered_json out;
  out["agentId"] = r.agent_id;
  out["sessionDb"] = r.session_db;
  out["slimmedMessages"] = r.slimmed_messages;
  out["slimmedBytes"] = r.slimmed_bytes;
  out["archivedSessions"] = r.archived_sessions;
  out["deletedSessions"] = r.deleted_sessions;
  out["deletedSessionIds"] = r.deleted_session_ids;
  out["protectedMainSessions"] = r.protected_main_sessions;
  out["protectedUnreflectedSessions"] = r.protected_unreflected_sessions;
  out["prunedTeamSessionRefs"] = r.pruned_team_session_refs;
  out["vacuumed"] = r.vacuumed;
  out["bytesBefore"] = r.bytes_before;
  out["bytesAfter"] = r.bytes_after;
  out["bytesFreed"] = r.bytes_freed;
  return out;
}

SessionGcPlan plan_session_gc(const std::vector<GcSessionStats>& sessions, const TeamSessionIndex& index,
                              std::int64_t now) {
  SessionGcPlan plan;
  std::int64_t latest_reflection = std::numeric_limits<std::int64_t>::min();
  for (const auto& s : sessions) {
    if (s.role == "reflection" && s.reflection_completed_at_unix_ms)
      latest_reflection = std::max(latest_reflection, *s.reflection_completed_at_unix_ms);
  }

  const std::size_t n = sessions.size();
  std::vector<bool> busy(n), reflected(n), chosen(n);
  std::vector<std::size_t> archive;
  auto choose = [&](std::size_t i) {
    chosen[i] = true;
    plan.purge.push_back(sessions[i].id);
  };

  for (std::size_t i = 0; i < n; ++i) {
    const GcSessionStats& s = sessions[i];
    busy[i] = session::session_stats_are_busy(s.busy);
    reflected[i] = !(s.role == "topic" && s.updated_at_unix_ms > latest_reflection);
    const bool team_alive = !s.team_id || index.teams.contains(*s.team_id);
    const std::uint64_t age = age_ms(now, s.updated_at_unix_ms);

    if (team_alive && (s.role == "main" || index.main_session_ids.contains(s.id))) {
      ++plan.protected_main;
      continue;
    }
    if (busy[i]) continue;
    if (!reflected[i]) ++plan.protected_unreflected;
    if (s.turns == 0 && s.messages == 0) {
      if (age > kOneDayMs) choose(i);
    } else if (s.role == "reflection") {
      // reflections stay; only the limits below may take them
    } else if (team_alive && !s.archived) {
      if (age > kOneDayMs) archive.push_back(i);
    } else if (team_alive) {
      if (age > kSevenDaysMs && reflected[i]) choose(i);
    } else if (age > kFourteenDaysMs && reflected[i]) {
      choose(i);
    } else if (age > kSevenDaysMs && !s.archived) {
      archive.push_back(i);
    }
  }

  // Sessions the limits may take: never a main session, a busy one or one already chosen;
  // reflections last, then the least recently updated first.
  auto eligible = [&](std::size_t i) { return sessions[i].role != "main" && !busy[i] && !chosen[i]; };
  auto candidates = [&] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i)
      if (eligible(i)) out.push_back(i);
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
      const bool ra = sessions[a].role == "reflection", rb = sessions[b].role == "reflection";
      if (ra != rb) return rb;
      return sessions[a].updated_at_unix_ms < sessions[b].updated_at_unix_ms;
    });
    return out;
  };

  const auto limited = candidates();
  const std::size_t archived = static_cast<std::size_t>(
      std::count_if(limited.begin(), limited.end(), [&](std::size_t i) { return sessions[i].archived; }));
  std::size_t excess = limited.size() > kMaxSessionsBeforeLimit ? limited.size() - kMaxSessionsBeforeLimit : 0;
  if (archived > kMaxArchivedSessions) excess = std::max(excess, archived - kMaxArchivedSessions);
  for (std::size_t k = 0; k < limited.size() && excess > 0; ++k) {
    const std::size_t i = limited[k];
    if (sessions[i].role == "reflection" || !reflected[i]) continue;
    choose(i);
    --excess;
  }

  const auto capped = candidates();
  for (std::size_t k = 0; capped.size() - k > kMaxRemainingSessions; ++k) choose(capped[k]);

  for (std::size_t i : archive)
    if (!chosen[i]) plan.archive.push_back(sessions[i].id);
  return plan;
}

TeamSessionIndex load_team_session_index(const stdfs::path& data_dir) {
  TeamSessionIndex index;
  for (const auto& folder : layout::list_team_ids(data_dir)) {
    const std::string team = folder.filename().string();
    index.teams.insert(team);
    const stdfs::path db = layout::team_db_path(data_dir, team);
    if (!regular_file_exists(db)) continue;
    std::optional<sqlite::PooledConnection> conn;
    try {
      conn.emplace(session::open_team_db(db.string(), /*read_only=*/true));
    } catch (const std::exception&) {
      continue;
    }
    if (!session::team_db_has_table(**conn, "team_sessions")) continue;
    try {
      for (auto& id : session::read_team_main_session_ids(**conn)) index.main_session_ids.insert(std::move(id));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "failed to read team session index during gc", {{"team_id", team}, {"error", e.what()}});
    }
  }
  return index;
}

AgentGcReport gc_session_storage(const stdfs::path& data_dir, const std::string& agent_id,
                                 const TeamSessionIndex& index, std::int64_t now, bool dry_run) {
  const stdfs::path db = layout::agent_session_db_path(data_dir, agent_id);
  const std::string path = db.string();
  AgentGcReport report;
  report.agent_id = agent_id;
  report.session_db = utf8_lossy(path);
  if (!regular_file_exists(db)) return report;
  report.bytes_before = session::db_file_bytes(path);

  std::optional<sqlite::PooledConnection> conn(session::open_session_db_connection(path));
  const auto slimmed = session::slim_retired_messages(**conn, path, now, dry_run);
  report.slimmed_messages = slimmed.messages;
  report.slimmed_bytes = slimmed.bytes;

  const auto stats = session::read_gc_session_stats(**conn, path);
  const SessionGcPlan plan = plan_session_gc(stats, index, now);
  report.protected_main_sessions = plan.protected_main;
  report.protected_unreflected_sessions = plan.protected_unreflected;

  std::unordered_map<std::string, const GcSessionStats*> by_id;
  for (const auto& s : stats) by_id.emplace(s.id, &s);
  if (dry_run) {
    report.archived_sessions = plan.archive.size();
    report.deleted_sessions = plan.purge.size();
    report.deleted_session_ids = plan.purge;
  } else {
    report.archived_sessions = session::archive_sessions(**conn, plan.archive);
    for (const auto& id : plan.purge) {
      const std::uint64_t deleted = session::purge_idle_session(**conn, id, by_id.at(id)->updated_at_unix_ms);
      if (deleted == 0) continue;  // busy again, changed, or already gone: its team keeps its reference
      report.deleted_sessions += deleted;
      report.deleted_session_ids.push_back(id);
    }
  }

  report.pruned_team_session_refs = prune_team_refs(data_dir, report.deleted_session_ids, by_id, index, dry_run);

  const session::FreeSpace space = session::read_free_space(**conn);
  if (!dry_run && space.worth_vacuum()) {
    conn.reset();  // the pool must let go of the file before the vacuum
    report.vacuumed = session::vacuum_session_db(path, agent_id, space);
  }
  conn.reset();
  report.bytes_after = session::db_file_bytes(path);
  report.bytes_freed = report.bytes_before > report.bytes_after ? report.bytes_before - report.bytes_after : 0;
  return report;
}

}  // namespace vq::session_gc
