#pragma once
// The session repository: how the rest of the daemon reads and writes chat sessions, their
// turns, messages, history pages and compaction records. Operations run their storage work on
// the runtime's blocking pool; failures are thrown as vq::Error with the store's text.
// The order of the operations is part of the interface. Arguments are taken by value (they live
// in the coroutine frame); the repository itself must outlive the tasks it returns (it is built
// once at start-up and shared).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/session/session_records.hpp"

namespace vq::session {

// What idle compaction is seeded with for one session that is not archived: the newest message
// whose metadata holds a positive "lastPromptTokens", and the session's latest turn.
struct IdleSeedRow {
  std::string session_id;
  std::optional<std::string> project_id;
  std::string turn_id;  // the latest turn, else the message's own, else empty
  std::uint64_t prompt_tokens = 0;
  std::string model_id;                  // "modelId", empty when absent
  std::optional<std::string> provider;   // "providerName", none when absent or empty
  std::int64_t created_at_unix_ms = 0;   // of the message
};

// The positive integer "lastPromptTokens" of a message's metadata with its "modelId" and
// "providerName"; none when the metadata holds no such size.
std::optional<IdleSeedRow> prompt_size_in_metadata(std::string_view metadata_json);
// The newest message of `messages` (oldest first) whose metadata holds a positive integer
// "lastPromptTokens", read into a row without the session fields; none when no message has one.
std::optional<IdleSeedRow> newest_prompt_size(const std::vector<StoredSessionMessage>& messages);

// The session's active messages read after a turn's start was stored, or why they could not be.
// Every list is made mutable and shared only while the store remembers it, so a reader that
// holds it alone may take it over (take_active_messages).
struct ActiveMessagesRead {
  std::shared_ptr<const std::vector<StoredSessionMessage>> messages;  // set unless `error` is
  std::exception_ptr error;
};
// The read's messages, moved out when nothing else holds them (a long history is large), else
// copied; none after an error.
std::vector<StoredSessionMessage> take_active_messages(ActiveMessagesRead& read);

class SessionRepository {
 public:
  virtual ~SessionRepository() = default;

  virtual rt::Task<SessionRecord> create_session(std::string title, std::optional<std::string> project_id) = 0;
  virtual rt::Task<std::optional<SessionRecord>> get_session_row(std::string session_id) = 0;
  virtual rt::Task<std::optional<SessionMetadata>> get_session_metadata(std::string session_id) = 0;
  virtual rt::Task<bool> update_session_metadata(std::string session_id, SessionMetadata metadata) = 0;
  virtual rt::Task<bool> rename_session(std::string session_id, std::string title) = 0;
  virtual rt::Task<std::vector<SessionRecord>> list_sessions(std::optional<std::string> project_id) = 0;
  // Answers an empty list; the argument is not read.
  virtual rt::Task<std::vector<SessionRecord>> empty_session_list(std::string unused) = 0;
  virtual rt::Task<bool> delete_session(std::string session_id) = 0;
  virtual rt::Task<void> append_message(StoredSessionMessage message) = 0;
  virtual rt::Task<void> insert_message_before(std::string anchor_message_id, StoredSessionMessage message) = 0;
  virtual rt::Task<std::vector<StoredSessionMessage>> list_session_messages(std::string session_id) = 0;
  virtual rt::Task<bool> has_messages(std::string session_id) = 0;
  virtual rt::Task<HistoryPage> history_page(HistoryPageRequest request) = 0;
  virtual rt::Task<void> create_turn(TurnRecord turn) = 0;
  // A new turn's row and its first message, each when given, as one write: the row is stored
  // even when the message then fails (whose error is thrown).
  virtual rt::Task<void> store_turn_start(std::optional<TurnRecord> turn, std::optional<StoredSessionMessage> message);
  // store_turn_start (nothing is written when neither is given), then the session's active
  // messages read in the same job, on the connection that wrote, once the write is committed.
  // `stored` hears the write's outcome (null, or its error) as soon as it is known, then `read`
  // the rows; after a failed write nothing is read and `read` is not called. `read` runs where
  // the rows were read (a blocking thread), so what it makes of them stays off the runtime
  // threads.
  virtual rt::Task<void> store_turn_start_and_read(std::string session_id, std::optional<TurnRecord> turn,
                                                   std::optional<StoredSessionMessage> message,
                                                   std::function<void(std::exception_ptr)> stored,
                                                   std::function<void(ActiveMessagesRead)> read);
  virtual rt::Task<void> update_turn_status(std::string turn_id, std::string status,
                                            std::optional<std::int64_t> completed_at_unix_ms) = 0;
  // A turn's end: its status and, when given, its answer as one write, so no reader sees the turn
  // ended without its answer; the status is stored even when the message then fails (whose
  // error is thrown). The message is lent, not copied (a long answer is large): the caller keeps
  // it alive until the task ends and then finds it as it was, thrown or not.
  virtual rt::Task<void> store_turn_end(std::string turn_id, std::string status,
                                        std::optional<std::int64_t> completed_at_unix_ms,
                                        std::optional<StoredSessionMessage>& message);
  virtual rt::Task<std::optional<TurnRecord>> get_turn(std::string session_id, std::string turn_id) = 0;
  virtual rt::Task<void> update_turn_metadata(std::string turn_id, std::optional<std::string> metadata_json) = 0;
  virtual rt::Task<std::vector<StoredSessionMessage>> list_active_messages(std::string session_id) = 0;
  virtual rt::Task<bool> has_user_message(std::string session_id, std::string content) = 0;
  virtual rt::Task<CompactionCommitResult> commit_compaction(CompactionCommit commit) = 0;
  // Newest first.
  virtual rt::Task<std::vector<CompactionRecord>> list_compactions(std::string session_id) = 0;
  // (active, inactive)
  virtual rt::Task<std::pair<std::uint64_t, std::uint64_t>> count_message_states(std::string session_id) = 0;
  virtual rt::Task<MessageGcReport> gc_inactive_messages(StorageGcConfig config, bool dry_run, bool force) = 0;
  // From every session database, newest first; never fails.
  virtual rt::Task<std::vector<CompactionRecord>> list_recent_compactions(std::size_t limit) = 0;
  virtual rt::Task<std::optional<std::string>> latest_turn_id(std::string session_id) = 0;
  // The idle-compaction seed of every session in one pass; none when the repository has no
  // quicker way than reading each session's messages (the caller then does that).
  virtual rt::Task<std::optional<std::vector<IdleSeedRow>>> idle_seed_rows() { co_return std::nullopt; }
  // Number of messages moved.
  virtual rt::Task<std::uint64_t> move_session_messages(std::string source_session_id,
                                                        std::string destination_session_id) = 0;
};

}  // namespace vq::session
