#pragma once
// The blocking core of the session repository: every operation opens the session's database
// through the pool, does its SQLite work and returns a value or throws vq::Error with its
// "failed to ..." text. `SqliteSessionRepository` runs these calls on the blocking pool.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/session/session_records.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/sqlite_session_repository/session_db_routing.hpp"

namespace vq::session {

class SqliteSessionStore {
 public:
  explicit SqliteSessionStore(SessionDbLocation location) : location_(std::move(location)) {}

  const SessionDbLocation& location() const noexcept { return location_; }

  // Sessions and turns.
  SessionRecord create_session(const std::string& title, const std::optional<std::string>& project_id) const;
  std::optional<SessionRecord> get_session_row(const std::string& session_id) const;
  // The same read, done only when it needs no database to be opened or set up and no wait for
  // a connection (see `reuse_idle`): nothing when it cannot be done so.
  std::optional<std::optional<SessionRecord>> get_session_row_at_once(const std::string& session_id) const;
  std::optional<SessionMetadata> get_session_metadata(const std::string& session_id) const;
  bool update_session_metadata(const std::string& session_id, const SessionMetadata& metadata) const;
  bool rename_session(const std::string& session_id, const std::string& title) const;
  std::vector<SessionRecord> list_sessions(const std::optional<std::string>& project_id) const;
  std::vector<SessionRecord> empty_session_list(const std::string& unused) const;
  bool delete_session(const std::string& session_id) const;
  void create_turn(const TurnRecord& turn) const;
  // The turn's row and its first message in one transaction; the row stays when the message
  // fails (its error is thrown).
  void store_turn_start(const std::optional<TurnRecord>& turn, const std::optional<StoredSessionMessage>& message) const;
  // The same, then `stored` told of the outcome (null, or the write's error), then, after a
  // stored write, the session's active messages read on the connection that wrote them; none
  // after a failed write. A failed read is thrown.
  std::shared_ptr<const std::vector<StoredSessionMessage>> store_turn_start_and_list(
      const std::string& session_id, const std::optional<TurnRecord>& turn,
      const std::optional<StoredSessionMessage>& message, const std::function<void(std::exception_ptr)>& stored) const;
  void update_turn_status(const std::string& turn_id, const std::string& status,
                          std::optional<std::int64_t> completed_at_unix_ms) const;
  // The turn's status and its answer in one transaction; the status stays when the message
  // fails (its error is thrown).
  void store_turn_end(const std::string& turn_id, const std::string& status,
                      std::optional<std::int64_t> completed_at_unix_ms,
                      const std::optional<StoredSessionMessage>& message) const;
  std::optional<TurnRecord> get_turn(const std::string& session_id, const std::string& turn_id) const;
  void update_turn_metadata(const std::string& turn_id, const std::optional<std::string>& metadata_json) const;
  std::optional<std::string> latest_turn_id(const std::string& session_id) const;
  // The idle-compaction seed of every session that is not archived, one query per database
  // (and one scan of its turns); a database that cannot be read is skipped with a warning.
  std::vector<IdleSeedRow> idle_seed_rows() const;
  std::uint64_t move_session_messages(const std::string& source_session_id,
                                      const std::string& destination_session_id) const;
  // The session of a turn, searched in every candidate database.
  std::optional<std::string> find_turn_session(const std::string& turn_id) const;
  // The session's turns, oldest first.
  std::vector<TurnRecord> list_turns_for_session(const std::string& session_id) const;

  // Messages and compactions.
  void append_message(const StoredSessionMessage& message) const;
  void insert_message_before(const std::string& anchor_message_id, const StoredSessionMessage& message) const;
  std::vector<StoredSessionMessage> list_session_messages(const std::string& session_id) const;
  bool has_messages(const std::string& session_id) const;
  std::vector<StoredSessionMessage> list_active_messages(const std::string& session_id) const;
  bool has_user_message(const std::string& session_id, const std::string& content) const;
  CompactionCommitResult commit_compaction(const CompactionCommit& commit) const;
  std::vector<CompactionRecord> list_compactions(const std::string& session_id) const;
  std::pair<std::uint64_t, std::uint64_t> count_message_states(const std::string& session_id) const;
  MessageGcReport gc_inactive_messages(const StorageGcConfig& config, bool dry_run, bool force) const;
  std::vector<CompactionRecord> list_recent_compactions(std::size_t limit) const noexcept;

  // History.
  HistoryPage history_page(const HistoryPageRequest& request) const;
  // The same page without a copy: the one the page cache holds (or would have held), shared.
  std::shared_ptr<const HistoryPage> shared_history_page(const HistoryPageRequest& request) const;
  // The cache id of the page that history_page would now serve from the page cache, without
  // copying it; 0 when it is not cached (or the request is malformed, or the session's
  // database is not known yet). It opens no database, only looks at files' sizes and times,
  // so it may run on any thread.
  std::uint64_t cached_history_page_id(const HistoryPageRequest& request) const;

 private:
  void write_message(const StoredSessionMessage& message, const std::string* anchor_id) const;

  SessionDbLocation location_;
};

// Size of the database file plus its "-wal" file (unreadable sizes count 0).
std::uint64_t db_file_bytes(const std::string& path);

}  // namespace vq::session
