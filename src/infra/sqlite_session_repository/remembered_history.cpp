#include "infra/sqlite_session_repository/remembered_history.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include "infra/sqlite_session_repository/message_rows.hpp"

namespace vq::session {

namespace {

constexpr std::string_view kMessagesTable = "messages";
constexpr std::size_t kSessions = 16;
constexpr std::size_t kBytes = 4u << 20;
constexpr std::size_t kSessionBytes = 1u << 20;

// Every read-write connection of the process reports its message writes, from before the first
// session database is opened.
[[maybe_unused]] const bool kMessagesWatched = (sqlite::watch_table_writes(kMessagesTable), true);

struct Entry {
  std::string session_id;
  sqlite::FileIdentity file;
  std::uint64_t generation = 0;
  std::shared_ptr<std::vector<StoredSessionMessage>> messages;
  std::size_t bytes = 0;
};

class Remembered {
 public:
  // The session's messages when remembered at `generation` of `file`; the entry is let go
  // either way (a write puts it back).
  std::optional<Entry> take(const std::string& session_id, const sqlite::FileIdentity& file,
                            std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = find(session_id);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(*it);
    bytes_ -= entry.bytes;
    entries_.erase(it);
    if (!(entry.file == file) || entry.generation != generation) return std::nullopt;
    return entry;
  }

  void put(Entry entry) {
    std::lock_guard lock(mutex_);
    if (auto it = find(entry.session_id); it != entries_.end()) {
      bytes_ -= it->bytes;
      entries_.erase(it);
    }
    if (entry.bytes > kSessionBytes) return;
    bytes_ += entry.bytes;
    entries_.push_front(std::move(entry));
    while (entries_.size() > kSessions || bytes_ > kBytes) {
      bytes_ -= entries_.back().bytes;
      entries_.pop_back();
    }
  }

  std::pair<std::size_t, std::size_t> size() {
    std::lock_guard lock(mutex_);
    return {entries_.size(), bytes_};
  }

 private:
  std::list<Entry>::iterator find(const std::string& session_id) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.session_id == session_id; });
  }

  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently put first
  std::size_t bytes_ = 0;
};

Remembered& remembered() {
  static auto* r = new Remembered();  // never destroyed: blocking jobs may still run at exit
  return *r;
}

}  // namespace

SharedMessages read_and_remember_active_messages(sqlite::Connection& c, const std::string& session_id) {
  const auto file = c.file_identity();
  const auto writes = c.watched_writes(kMessagesTable);
  if (!file || !writes)
    return std::make_shared<std::vector<StoredSessionMessage>>(list_active_messages_on(c, session_id));
  // Noted before the read: a write committed after this generation moves it on, and one begun
  // before it and not yet ended is seen open.
  const std::uint64_t generation = writes->generation.load();
  const bool quiet = writes->open.load() == 0;
  std::size_t bytes = 0;
  auto messages = std::make_shared<std::vector<StoredSessionMessage>>(list_active_messages_on(c, session_id, &bytes));
  if (quiet) remembered().put(Entry{session_id, *file, generation, messages, bytes});
  return messages;
}

RememberedMessagesWrite::RememberedMessagesWrite(sqlite::Connection& c, std::string session_id, bool list_wanted)
    : c_(c),
      session_id_(std::move(session_id)),
      file_(c.file_identity()),
      writes_(c.watched_writes(kMessagesTable)),
      list_wanted_(list_wanted) {
  if (!file_ || !writes_) return;
  // The transaction holds the write lock: no other connection changes the table until it ends.
  const std::uint64_t now = writes_->generation.load();
  if (auto taken = remembered().take(session_id_, *file_, now)) {
    // A list a turn still converts is left to it; the usual case, one nobody holds, is extended.
    messages_ = taken->messages.use_count() == 1
                    ? std::move(taken->messages)
                    : std::make_shared<std::vector<StoredSessionMessage>>(*taken->messages);
    bytes_ = taken->bytes;
  }
}

void RememberedMessagesWrite::wrote(const StoredSessionMessage& message) {
  if (!messages_) return;
  // A session over its bound is not remembered: when nobody wants the list either, the row of
  // a long answer is not read back and decoded only to be dropped.
  if (!list_wanted_ && bytes_ + least_message_row_bytes(message) > kSessionBytes) {
    messages_.reset();
    return;
  }
  const std::string& message_id = message.id;
  std::optional<MessageRow> row;
  try {
    auto stmt = c_.prepare_cached(
        "SELECT id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, COALESCE(seq, 0)\n"
        "                 FROM messages WHERE session_id = ?1 AND id = ?2 AND is_active = 1");
    stmt.bind_all(session_id_, message_id);
    if (stmt.step()) row = read_message_row(stmt, false);
  } catch (const std::exception&) {
    messages_.reset();  // the write stands; the next turn reads the messages
    return;
  }
  auto& list = *messages_;
  auto same = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.id == message_id; });
  if (same != list.end()) {
    // Rewritten in place, or no longer active: its size is not known, so nothing is kept.
    messages_.reset();
    return;
  }
  if (row) {
    // A new row is last among equal places; one placed before others is not kept.
    if (!list.empty() && list.back().seq.value_or(0) > row->seq) {
      messages_.reset();
      return;
    }
    bytes_ += message_row_bytes(*row);
    list.push_back(decode_active_message_row(std::move(*row)));
  }
  // The commit moves the generation on once more when this transaction changed the table.
  generation_after_commit_ = writes_->generation.load() + (c_.changed_in_transaction(kMessagesTable) ? 1 : 0);
  written_ = true;
}

SharedMessages RememberedMessagesWrite::committed() {
  if (!messages_ || !written_) return nullptr;
  remembered().put(Entry{session_id_, *file_, generation_after_commit_, messages_, bytes_});
  return std::move(messages_);
}

std::pair<std::size_t, std::size_t> remembered_history_size() { return remembered().size(); }

}  // namespace vq::session
