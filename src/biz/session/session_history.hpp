#pragma once
// Session operations shared by the history and deletion endpoints: reading the page arguments
// of a history request, the history page as a person sees it (compaction checkpoints left
// out, each assistant message tagged with its turn's outcome) and deleting a chat session
// together with its in-flight draft.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/session/session_records.hpp"

namespace vq::session {

class SessionRepository;
class SqliteSessionStore;
class DraftStore;

struct HistoryPageArgs {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> before_cursor;
  bool operator==(const HistoryPageArgs&) const = default;
};

// Page size from `limit`, else `Limit` (absent or null: the default page; a positive integer or
// a string holding one, at most 200); cursor from `beforeCursor`, else `before_cursor` (a
// string, checked with the cursor parser unless blank). Throws vq::Error:
// "[INVALID_ARGUMENT] limit must be a positive integer", "[INVALID_ARGUMENT] limit must be
// between 1 and 200, got <n>", "[INVALID_ARGUMENT] beforeCursor must be a string", or the
// cursor parser's "[INVALID_ARGUMENT] history cursor '...".
HistoryPageArgs parse_history_page_args(const nlohmann::json& request);

struct VisibleHistoryMessage {
  StoredSessionMessage message;
  // "completed", "failed" or "canceled" for an assistant message of a finished turn.
  std::optional<std::string> status;
};

struct VisibleHistoryPage {
  std::vector<VisibleHistoryMessage> messages;  // oldest first
  bool has_more = false;
  std::optional<std::string> next_cursor;
};

// True for a stored compaction checkpoint: an id starting with "msg-ckpt-", metadata whose
// "checkpoint" member is the JSON value true, or a user message that is (white space aside)
// one "<context_snapshot>" or "<context_checkpoint>" block.
bool is_checkpoint_message(const StoredSessionMessage& message);

rt::Task<VisibleHistoryPage> session_history_page(std::shared_ptr<SessionRepository> repository, std::string session_id,
                                                  HistoryPageArgs args);
// The two steps of session_history_page, for a caller that keeps what it derives from a page
// under the page's cache id: the stored page (an unknown session's is empty, and nothing is
// created for it), and the page as a person sees it.
rt::Task<HistoryPage> stored_history_page(std::shared_ptr<SessionRepository> repository, std::string session_id,
                                          HistoryPageArgs args);
VisibleHistoryPage visible_history_page(HistoryPage page);

// The messages of a stored page that a person sees, by their index in `page.messages`, each
// with its turn's outcome; the page itself is not copied.
struct VisibleHistoryEntry {
  std::size_t index;
  std::optional<std::string> status;
  bool model_messages = true;  // whether its stored model messages are shown (shows_model_messages)
};
// False for an assistant message whose metadata carries tool diagnostics (a non-empty
// "toolDiagnostics" array): the page shows those instead of its raw model messages.
bool shows_model_messages(const StoredSessionMessage& message);
std::vector<VisibleHistoryEntry> visible_history_entries(const HistoryPage& page);

// The running turn's draft as the provisional assistant message that ends the first page of
// the session's history (`page`), with its turn's outcome. None without a draft to show, or
// when the page's newest message of the draft's turn is that turn's stored answer: the turn
// has ended and its draft is about to go.
std::optional<VisibleHistoryMessage> draft_history_message(const DraftStore& drafts, const std::string& session_id,
                                                           const HistoryPage& page);

// stored_history_page on the calling thread (a blocking job) straight from the SQLite store:
// the page of a session, shared with the store's page cache (an unknown session's is empty).
std::shared_ptr<const HistoryPage> stored_history_page_blocking(const SqliteSessionStore& store,
                                                                const std::string& session_id,
                                                                const HistoryPageArgs& args);

// Deletes the session if there is one (an unknown session is no failure); afterwards, when a
// draft store is given, forgets the session's drafts (that outcome is ignored). The deletion's
// failure is thrown.
rt::Task<void> delete_chat_session(std::shared_ptr<SessionRepository> repository, std::shared_ptr<DraftStore> drafts,
                                   std::string session_id);

}  // namespace vq::session
