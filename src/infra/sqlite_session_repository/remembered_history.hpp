#pragma once
// The active messages of the sessions whose turns were read or written last, so that a turn's
// start need not read and decode a whole history again. Each session's messages are kept with
// the generation of its database's message writes (sqlite::TableWrites): while no connection of
// the process has changed a message of that database since, they are still the session's
// active messages. A turn's start and end write one message each and keep them current. Kept
// for 16 sessions and 4 MiB at most; other processes must not change messages of a session
// database while the daemon runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/session/session_records.hpp"
#include "infra/sqlite/sqlite.hpp"

namespace vq::session {

// Remembered and handed out alike: nobody changes a list handed out while another holds it.
// Every list is made mutable, so that its last holder may take it over (take_active_messages).
using SharedMessages = std::shared_ptr<const std::vector<StoredSessionMessage>>;

// The session's active messages, read on `c` outside a transaction, and remembered unless a
// message write was in progress when the read began.
SharedMessages read_and_remember_active_messages(sqlite::Connection& c, const std::string& session_id);

// The write of one message of a session inside a transaction, keeping what is remembered of the
// session current. Made once the transaction holds the database's write lock, before anything is
// written; `wrote` once the message is written, before the commit; `committed` after it.
// Without `list_wanted` the list only serves what is remembered: a message too large to be
// remembered with it is then not read back at all.
class RememberedMessagesWrite {
 public:
  RememberedMessagesWrite(sqlite::Connection& c, std::string session_id, bool list_wanted);
  // Reads the written message's row back; the messages are known no longer unless that message
  // is all the transaction changed of the messages table.
  void wrote(const StoredSessionMessage& message);
  // The session's active messages after the commit (remembered for the next turn), when known.
  SharedMessages committed();

 private:
  sqlite::Connection& c_;
  std::string session_id_;
  std::optional<sqlite::FileIdentity> file_;
  std::shared_ptr<const sqlite::TableWrites> writes_;
  // Changed in place only while nobody else holds it.
  std::shared_ptr<std::vector<StoredSessionMessage>> messages_;
  std::size_t bytes_ = 0;
  std::uint64_t generation_after_commit_ = 0;
  bool list_wanted_ = true;
  bool written_ = false;
};

// Sessions remembered and the bytes they hold (for tests and memory checks).
std::pair<std::size_t, std::size_t> remembered_history_size();

}  // namespace vq::session
