#pragma once
// The whole storage clean-up of a data directory: every agent's session database, attachment
// files nothing refers to any more, folders of tasks that finished long ago and old rows of
// the teams' automation history. Blocking; callers run it on the blocking pool. Runs of the
// process are serialised.
//
//   GcReport r = session_gc::run_session_gc(data_dir, unix_ms(), /*dry_run=*/true);
//   reply(gc_report_json(r));
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "biz/session_gc/session_storage_gc.hpp"

namespace vq::session_gc {

struct GcReport {
  bool dry_run = false;
  bool linked_cleanup = true;
  std::vector<AgentGcReport> agents;  // in agent id order
  std::uint64_t pruned_team_session_refs = 0;
  std::uint64_t pruned_connector_events = 0;
  std::uint64_t pruned_schedule_runs = 0;
  std::uint64_t orphan_attachments_removed = 0;
  std::uint64_t orphan_attachment_bytes_freed = 0;
  std::uint64_t expired_tasks_removed = 0;
  std::uint64_t expired_task_bytes_freed = 0;
  std::uint64_t total_bytes_freed = 0;
  std::int64_t started_at_unix_ms = 0;
  std::int64_t finished_at_unix_ms = 0;
};

// {"dryRun", "linkedCleanup", "agents", ..., "finishedAtUnixMs"} in field order.
nlohmann::ordered_json gc_report_json(const GcReport& report);

// Ends with the first failure of an agent database's clean-up (later steps then do not run);
// every other failure is logged and skipped. Ages are measured against `now_unix_ms`.
GcReport run_session_gc(const std::filesystem::path& data_dir, std::int64_t now_unix_ms, bool dry_run);

// Agents whose folder under `agents` holds a session.db, ascending; empty when unreadable.
std::vector<std::string> list_agents_with_session_db(const std::filesystem::path& data_dir);

// Adds every attachment id ("att_" and letters, digits or "_", 5 to 80 bytes, not preceded by
// one of those characters) found in `text`.
void collect_attachment_ids(std::string_view text, std::set<std::string>& ids);

// Sizes of all non-folder entries below `folder`, links not followed; unreadable parts count 0.
std::uint64_t dir_size_bytes(const std::filesystem::path& folder);

}  // namespace vq::session_gc
