#pragma once
// The per-database work of the storage clean-up: slimming the metadata of retired messages,
// the per-session statistics, archiving and purging sessions, the vacuum of a session
// database, the team database's session register and automation history, and the scan for
// attachment references. The rules that decide what to clean live in biz/session_gc.
//
// All calls block; failures are thrown as vq::Error with their "failed to ..." texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sqlite/pool.hpp"
#include "infra/sqlite_session_repository/session_busy.hpp"

namespace vq::session {

// ---- metadata slimming ----

// Retired messages whose metadata holds more characters than this are slimmed.
inline constexpr std::int64_t kSlimMetadataThreshold = 4096;

// The slim form of one metadata text: the identifying keys ("kind", "summary", the compaction,
// turn and tool names) as texts of at most 512 characters, up to 64 attachment ids and up to
// 64 attachment entries, plus "pruned", "originalBytes" and "prunedAtUnixMs"; compact JSON with
// sorted keys. A text that is not a JSON object keeps only the last three keys.
std::string slim_retired_metadata(std::string_view metadata_json, std::int64_t now_unix_ms);

struct SlimmedMetadata {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;  // old length minus new length, summed
};

// Slims every retired message above the threshold whose slim form is shorter, in one
// transaction (nothing written in a dry run).
SlimmedMetadata slim_retired_messages(sqlite::Connection& conn, const std::string& db_path, std::int64_t now_unix_ms,
                                      bool dry_run);

// ---- sessions ----

struct GcSessionStats {
  std::string id;
  std::string role;  // "main", "topic", "reflection"
  std::optional<std::string> team_id;
  bool archived = false;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::optional<std::string> reflection_date;
  std::optional<std::int64_t> reflection_completed_at_unix_ms;
  std::uint64_t turns = 0;
  std::uint64_t messages = 0;
  SessionBusyStats busy;
};

// One row per session, in the database's own order.
std::vector<GcSessionStats> read_gc_session_stats(sqlite::Connection& conn, const std::string& db_path);

// Sets `archived` on the sessions not archived yet, in one transaction; the number changed.
std::uint64_t archive_sessions(sqlite::Connection& conn, const std::vector<std::string>& session_ids);

// Deletes one session with its messages, turns, compactions, draft and queue in one
// transaction, unless the session has become busy or was updated after `seen_updated_at_unix_ms`
// since the statistics were read (then nothing is deleted). The number of session rows deleted.
std::uint64_t purge_idle_session(sqlite::Connection& conn, const std::string& session_id,
                                 std::int64_t seen_updated_at_unix_ms);

// ---- vacuum ----

struct FreeSpace {
  std::uint64_t free_pages = 0;
  std::uint64_t page_count = 0;
  std::uint64_t page_size = 0;
  std::uint64_t free_bytes() const noexcept;
  // More than 20 % of the pages or more than 10 MiB free.
  bool worth_vacuum() const noexcept;
};

// Unreadable values count 0.
FreeSpace read_free_space(sqlite::Connection& conn) noexcept;

// Closes the pool's connections to the file, vacuums it on a private connection and closes
// those again. Failures are logged, never thrown; true when the VACUUM ran.
bool vacuum_session_db(const std::string& db_path, const std::string& agent_id, const FreeSpace& space);

// ---- team databases ----

// Read-only (the file must exist) or read-write without creating it; no schema is set up.
// Throws "failed to open team database <path>: <error>".
sqlite::PooledConnection open_team_db(const std::string& path, bool read_only);
// False on any failure.
bool team_db_has_table(sqlite::Connection& conn, std::string_view table) noexcept;
// Sessions registered as a team's main session. Throws "failed to read team session index: ...".
std::vector<std::string> read_team_main_session_ids(sqlite::Connection& conn);
// Register rows of the sessions removed (dry run: counted), in one transaction.
std::uint64_t prune_team_session_refs(sqlite::Connection& conn, const std::vector<std::string>& session_ids,
                                      bool dry_run);

struct TeamHistoryPruned {
  std::uint64_t connector_events = 0;
  std::uint64_t schedule_runs = 0;
};
// Connector events and finished schedule runs older than the cutoff, each statement on its
// own (dry run: counted). Tables that do not exist are left alone.
TeamHistoryPruned prune_team_history(sqlite::Connection& conn, std::int64_t cutoff_unix_ms, bool dry_run);

// ---- attachment references ----

using TextSink = std::function<void(std::string_view)>;

// Hands every message metadata and content, draft and queued attachment list and file
// reference text that mentions "att_" to `sink`. Statements over tables or columns the file
// lacks are skipped. Throws "failed to open <path> for attachment scan: ..." or
// "failed to scan attachment refs in <path>: ...".
void scan_session_db_attachment_texts(const std::string& db_path, const TextSink& sink);
// The same over a team's connector events; false when the file could not be read completely.
bool scan_team_db_attachment_texts(const std::string& team_db_path, const TextSink& sink) noexcept;

}  // namespace vq::session
