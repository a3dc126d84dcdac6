#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"

#include <memory>
#include <utility>

namespace vq::session {

// Each call names its job before awaiting it (a closure built inside the co_await expression
// would be destroyed twice by GCC 12).

rt::Task<SessionRecord> SqliteSessionRepository::create_session(
    std::string title, std::optional<std::string> project_id) {
  auto job = [store = store_, title = std::move(title), project_id = std::move(project_id)] {
    return store->create_session(title, project_id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<SessionRecord>> SqliteSessionRepository::get_session_row(std::string session_id) {
  // Every turn starts with this read: one row by key on an open connection costs less than the
  // two thread hand-offs of a blocking job.
  if (auto row = store_->get_session_row_at_once(session_id)) co_return std::move(*row);
  auto job = [store = store_, id = std::move(session_id)] {
    return store->get_session_row(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<SessionMetadata>> SqliteSessionRepository::get_session_metadata(
    std::string session_id) {
  auto job = [store = store_, id = std::move(session_id)] {
    return store->get_session_metadata(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<bool> SqliteSessionRepository::update_session_metadata(
    std::string session_id, SessionMetadata metadata) {
  auto job = [store = store_, id = std::move(session_id), metadata = std::move(metadata)] {
    return store->update_session_metadata(id, metadata);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<bool> SqliteSessionRepository::rename_session(std::string session_id, std::string title) {
  auto job = [store = store_, id = std::move(session_id), title = std::move(title)] {
    return store->rename_session(id, title);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::vector<SessionRecord>> SqliteSessionRepository::list_sessions(
    std::optional<std::string> project_id) {
  auto job = [store = store_, project_id = std::move(project_id)] {
    return store->list_sessions(project_id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::vector<SessionRecord>> SqliteSessionRepository::empty_session_list(std::string unused) {
  auto job = [store = store_, unused = std::move(unused)] {
    return store->empty_session_list(unused);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<bool> SqliteSessionRepository::delete_session(std::string session_id) {
  auto job = [store = store_, id = std::move(session_id)] {
    return store->delete_session(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> SqliteSessionRepository::append_message(StoredSessionMessage message) {
  auto job = [store = store_, message = std::move(message)] {
    return store->append_message(message);
  };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> SqliteSessionRepository::insert_message_before(
    std::string anchor_message_id, StoredSessionMessage message) {
  auto job = [store = store_, anchor = std::move(anchor_message_id), message = std::move(message)] {
    return store->insert_message_before(anchor, message);
  };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::vector<StoredSessionMessage>> SqliteSessionRepository::list_session_messages(
    std::string session_id) {
  auto job = [store = store_, id = std::move(session_id)] {
    return store->list_session_messages(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<bool> SqliteSessionRepository::has_messages(std::string session_id) {
  auto job = [store = store_, id = std::move(session_id)] {
    return store->has_messages(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<HistoryPage> SqliteSessionRepository::history_page(HistoryPageRequest request) {
  auto job = [store = store_, request = std::move(request)] {
    return store->history_page(request);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::uint64_t> SqliteSessionRepository::cached_history_page_id(HistoryPageRequest request) {
  auto job = [store = store_, request = std::move(request)] { return store->cached_history_page_id(request); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> SqliteSessionRepository::create_turn(TurnRecord turn) {
  auto job = [store = store_, turn = std::move(turn)] {
    return store->create_turn(turn);
  };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> SqliteSessionRepository::update_turn_status(
    std::string turn_id, std::string status, std::optional<std::int64_t> completed_at_unix_ms) {
  auto job = [store = store_, id = std::move(turn_id), status = std::move(status), completed_at_unix_ms] {
    return store->update_turn_status(id, status, completed_at_unix_ms);
  };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<TurnRecord>> SqliteSessionRepository::get_turn(
    std::string session_id, std::string turn_id) {
  auto job = [store = store_, session_id = std::move(session_id), turn_id = std::move(turn_id)] {
    return store->get_turn(session_id, turn_id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> SqliteSessionRepository::update_turn_metadata(
    std::string turn_id, std::optional<std::string> metadata_json) {
  auto job = [store = store_, id = std::move(turn_id), metadata = std::move(metadata_json)] {
    return store->update_turn_metadata(id, metadata);
  };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> SqliteSessionRepository::store_turn_end(std::string turn_id, std::string status,
                                                       std::optional<std::int64_t> completed_at_unix_ms,
                                                       std::optional<StoredSessionMessage>& message) {
  // The job borrows the message through a handle of its own, and the caller takes it back after.
  auto lent = std::make_shared<std::optional<StoredSessionMessage>>(std::move(message));
  message.reset();
  auto job = [store = store_, turn_id = std::move(turn_id), status = std::move(status), completed_at_unix_ms, lent] {
    store->store_turn_end(turn_id, status, completed_at_unix_ms, std::as_const(*lent));
  };
  try {
    co_await rt::spawn_blocking(std::move(job));
  } catch (...) {
    // A cancelled wait returns while the job may still read the message: a failure copies it back.
    message = std::as_const(*lent);
    throw;
  }
  message = std::move(*lent);
}

rt::Task<void> SqliteSessionRepository::store_turn_start(std::optional<TurnRecord> turn,
                                                         std::optional<StoredSessionMessage> message) {
  auto job = [store = store_, turn = std::move(turn), message = std::move(message)] {
    store->store_turn_start(turn, message);
  };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> SqliteSessionRepository::store_turn_start_and_read(std::string session_id,
                                                                  std::optional<TurnRecord> turn,
                                                                  std::optional<StoredSessionMessage> message,
                                                                  std::function<void(std::exception_ptr)> stored,
                                                                  std::function<void(ActiveMessagesRead)> read) {
  // One job: the read follows the commit on the same connection, with no second hand-off. The
  // write's outcome is told as soon as it is known, so the start goes on while the history is
  // read and handed over.
  auto job = [store = store_, id = std::move(session_id), turn = std::move(turn), message = std::move(message),
              stored = std::move(stored), read = std::move(read)] {
    ActiveMessagesRead out;
    try {
      auto listed = store->store_turn_start_and_list(id, turn, message, stored);
      if (!listed) return;  // the write failed, and was told so
      out.messages = std::move(listed);
    } catch (...) {
      out.error = std::current_exception();
    }
    read(std::move(out));
  };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::vector<StoredSessionMessage>> SqliteSessionRepository::list_active_messages(
    std::string session_id) {
  auto job = [store = store_, id = std::move(session_id)] {
    return store->list_active_messages(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<bool> SqliteSessionRepository::has_user_message(std::string session_id, std::string content) {
  auto job = [store = store_, id = std::move(session_id), content = std::move(content)] {
    return store->has_user_message(id, content);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<CompactionCommitResult> SqliteSessionRepository::commit_compaction(CompactionCommit commit) {
  auto job = [store = store_, commit = std::move(commit)] {
    return store->commit_compaction(commit);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::vector<CompactionRecord>> SqliteSessionRepository::list_compactions(std::string session_id) {
  auto job = [store = store_, id = std::move(session_id)] {
    return store->list_compactions(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::pair<std::uint64_t, std::uint64_t>> SqliteSessionRepository::count_message_states(
    std::string session_id) {
  auto job = [store = store_, id = std::move(session_id)] {
    return store->count_message_states(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<MessageGcReport> SqliteSessionRepository::gc_inactive_messages(
    StorageGcConfig config, bool dry_run, bool force) {
  auto job = [store = store_, config, dry_run, force] {
    return store->gc_inactive_messages(config, dry_run, force);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::vector<CompactionRecord>> SqliteSessionRepository::list_recent_compactions(std::size_t limit) {
  auto job = [store = store_, limit] {
    return store->list_recent_compactions(limit);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<std::string>> SqliteSessionRepository::latest_turn_id(std::string session_id) {
  auto job = [store = store_, id = std::move(session_id)] {
    return store->latest_turn_id(id);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<std::vector<IdleSeedRow>>> SqliteSessionRepository::idle_seed_rows() {
  auto job = [store = store_] { return std::optional<std::vector<IdleSeedRow>>(store->idle_seed_rows()); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::uint64_t> SqliteSessionRepository::move_session_messages(
    std::string source_session_id, std::string destination_session_id) {
  auto job = [store = store_,
             source = std::move(source_session_id), destination = std::move(destination_session_id)] {
    return store->move_session_messages(source, destination);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vq::session
