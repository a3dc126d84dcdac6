#pragma once
// Start-up repair of chat turns that were still running when the daemon last stopped. Their
// drafts survive in the session databases; each interrupted turn is marked "interrupted" and
// the output it had produced is kept as its assistant message, so the history shows it.
// Nothing here stops start-up: a draft that cannot be handled is logged and skipped (and
// tried again at the next start), and orphans (session or turn gone) are dropped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "infra/draft_store/draft_store.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"

namespace vq::app {

struct DraftRecoveryReport {
  std::size_t restored = 0;         // drafts read back from the databases
  std::size_t turns_marked = 0;     // turns set to "interrupted"
  std::size_t messages_written = 0;
  std::size_t orphans_dropped = 0;
  std::size_t skipped = 0;          // left for the next start after a failure
};

// Creates the draft store over the data directory's session databases, fills it with the
// stored drafts (printing "[session_drafts] restored N in-flight draft(s) from <data_dir>" on
// standard error when there are any) and repairs their turns. Blocking; part of the
// runtime-open job.
std::shared_ptr<session::SqliteDraftStore> open_session_drafts(const std::string& data_dir,
                                                               const session::SqliteSessionStore& sessions,
                                                               DraftRecoveryReport* report = nullptr);

// Repairs the turn of every draft the store holds. A turn still in flight becomes
// "interrupted" with `now_ms` as its completion time; a turn that already ended keeps its
// status. The draft's output becomes the turn's assistant message unless the turn has one.
// A draft that was handled is removed, so the next start leaves its turn alone.
DraftRecoveryReport recover_interrupted_turns(const session::SqliteSessionStore& sessions,
                                              session::DraftStore& drafts, std::int64_t now_ms);

// True when the failure text names a foreign-key refusal.
bool is_foreign_key_failure(std::string_view error) noexcept;

}  // namespace vq::app
