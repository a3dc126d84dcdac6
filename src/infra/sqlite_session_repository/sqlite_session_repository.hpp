#pragma once
// The SQLite session repository: each operation runs the blocking store call on the runtime's
// blocking pool.
#include <memory>

#include "domain/session/session_repository.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"

namespace vq::session {

class SqliteSessionRepository final : public SessionRepository {
 public:
  explicit SqliteSessionRepository(SessionDbLocation location)
      : store_(std::make_shared<const SqliteSessionStore>(std::move(location))) {}

  const SqliteSessionStore& store() const noexcept { return *store_; }

  rt::Task<SessionRecord> create_session(std::string title, std::optional<std::string> project_id) override;
  rt::Task<std::optional<SessionRecord>> get_session_row(std::string session_id) override;
  rt::Task<std::optional<SessionMetadata>> get_session_metadata(std::string session_id) override;
  rt::Task<bool> update_session_metadata(std::string session_id, SessionMetadata metadata) override;
  rt::Task<bool> rename_session(std::string session_id, std::string title) override;
  rt::Task<std::vector<SessionRecord>> list_sessions(std::optional<std::string> project_id) override;
  rt::Task<std::vector<SessionRecord>> empty_session_list(std::string unused) override;
  rt::Task<bool> delete_session(std::string session_id) override;
  rt::Task<void> append_message(StoredSessionMessage message) override;
  rt::Task<void> insert_message_before(std::string anchor_message_id, StoredSessionMessage message) override;
  rt::Task<std::vector<StoredSessionMessage>> list_session_messages(std::string session_id) override;
  rt::Task<bool> has_messages(std::string session_id) override;
  rt::Task<HistoryPage> history_page(HistoryPageRequest request) override;
  // SqliteSessionStore::cached_history_page_id on the blocking pool.
  rt::Task<std::uint64_t> cached_history_page_id(HistoryPageRequest request);
  rt::Task<void> create_turn(TurnRecord turn) override;
  rt::Task<void> store_turn_start(std::optional<TurnRecord> turn, std::optional<StoredSessionMessage> message) override;
  rt::Task<void> store_turn_start_and_read(std::string session_id, std::optional<TurnRecord> turn,
                                           std::optional<StoredSessionMessage> message,
                                           std::function<void(std::exception_ptr)> stored,
                                           std::function<void(ActiveMessagesRead)> read) override;
  rt::Task<void> store_turn_end(std::string turn_id, std::string status, std::optional<std::int64_t> completed_at_unix_ms,
                                std::optional<StoredSessionMessage>& message) override;
  rt::Task<void> update_turn_status(std::string turn_id, std::string status,
                                    std::optional<std::int64_t> completed_at_unix_ms) override;
  rt::Task<std::optional<TurnRecord>> get_turn(std::string session_id, std::string turn_id) override;
  rt::Task<void> update_turn_metadata(std::string turn_id, std::optional<std::string> metadata_json) override;
  rt::Task<std::vector<StoredSessionMessage>> list_active_messages(std::string session_id) override;
  rt::Task<bool> has_user_message(std::string session_id, std::string content) override;
  rt::Task<CompactionCommitResult> commit_compaction(CompactionCommit commit) override;
  rt::Task<std::vector<CompactionRecord>> list_compactions(std::string session_id) override;
  rt::Task<std::pair<std::uint64_t, std::uint64_t>> count_message_states(std::string session_id) override;
  rt::Task<MessageGcReport> gc_inactive_messages(StorageGcConfig config, bool dry_run, bool force) override;
  rt::Task<std::vector<CompactionRecord>> list_recent_compactions(std::size_t limit) override;
  rt::Task<std::optional<std::string>> latest_turn_id(std::string session_id) override;
  rt::Task<std::optional<std::vector<IdleSeedRow>>> idle_seed_rows() override;
  rt::Task<std::uint64_t> move_session_messages(std::string source_session_id,
                                                std::string destination_session_id) override;

 private:
  std::shared_ptr<const SqliteSessionStore> store_;
};

}  // namespace vq::session
