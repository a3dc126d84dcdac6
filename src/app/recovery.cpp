#include "app/recovery.hpp"

#include <algorithm>
#include <array>

#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/time.hpp"
#include "domain/session/draft_message.hpp"
#include "infra/draft_store/draft_rows.hpp"
#include "infra/sqlite_session_repository/unfinished_turns.hpp"

namespace vq::app {

namespace {

constexpr std::string_view kTarget = "velquined_app::runtime_open";

// Statuses of a turn that has ended; any other status means it was still in flight.
constexpr std::array<std::string_view, 6> kEndedTurnStatuses = {"completed", "failed",      "cancelled",
                                                                 "canceled",  "interrupted", "stopped"};

bool turn_has_ended(std::string_view status) {
  return std::find(kEndedTurnStatuses.begin(), kEndedTurnStatuses.end(), status) != kEndedTurnStatuses.end();
}

void warn(std::string_view message, const std::string& session_id, const std::string& turn_id) {
  log::warn(kTarget, message, {{"session_id", session_id}, {"turn_id", turn_id}});
}

void warn(std::string_view message, const std::string& session_id, const std::string& turn_id,
          const std::exception& e) {
  log::warn(kTarget, message, {{"session_id", session_id}, {"turn_id", turn_id}, {"error", e.what()}});
}

}  // namespace

bool is_foreign_key_failure(std::string_view error) noexcept {
  const std::string lower = ascii_lower(error);
  return lower.find("foreign key constraint") != std::string::npos || lower.find("foreignkey") != std::string::npos;
}

DraftRecoveryReport recover_interrupted_turns(const session::SqliteSessionStore& sessions,
                                              session::DraftStore& drafts, std::int64_t now_ms) {
  DraftRecoveryReport report;
  auto drop_orphan = [&](std::string_view message, const std::string& sid, const std::string& tid) {
    warn(message, sid, tid);
    drafts.remove_session(sid);
    ++report.orphans_dropped;
  };
  for (const auto& [sid, tid] : drafts.list_active()) {
    std::optional<session::SessionRecord> found_session;
    try {
      found_session = sessions.get_session_row(sid);
    } catch (const std::exception& e) {
      warn("failed to verify session for interrupted draft; skipping without blocking startup", sid, tid, e);
      ++report.skipped;
      continue;
    }
    if (!found_session) {
      drop_orphan("discarding orphan interrupted draft for missing session", sid, tid);
      continue;
    }
    std::optional<session::TurnRecord> turn;
    try {
      turn = sessions.get_turn(sid, tid);
    } catch (const std::exception& e) {
      warn("failed to verify turn for interrupted draft; skipping without blocking startup", sid, tid, e);
      ++report.skipped;
      continue;
    }
    if (!turn || turn->session_id != sid) {
      drop_orphan("discarding orphan interrupted draft for missing turn", sid, tid);
      continue;
    }
    // A turn that already ended keeps its status and completion time: a leftover draft does
    // not make a completed or failed turn "interrupted".
    if (!turn_has_ended(turn->status)) {
      try {
        sessions.update_turn_status(tid, "interrupted", now_ms);
        ++report.turns_marked;
      } catch (const std::exception& e) {
        if (is_foreign_key_failure(e.what())) {
          warn("discarding orphan interrupted draft after turn status foreign key failure", sid, tid, e);
          drafts.remove_session(sid);
          ++report.orphans_dropped;
        } else {
          warn("failed to mark interrupted turn; skipping without blocking startup", sid, tid, e);
          ++report.skipped;
        }
        continue;
      }
    }
    auto draft = drafts.get(sid);
    if (!draft || draft->turnId != tid) continue;

    std::vector<session::StoredSessionMessage> messages;
    try {
      messages = sessions.list_session_messages(sid);
    } catch (const std::exception& e) {
      warn("failed to read session while recovering interrupted draft; skipping without blocking startup", sid, tid,
           e);
      ++report.skipped;
      continue;
    }
    const bool answered = std::any_of(messages.begin(), messages.end(), [&](const session::StoredSessionMessage& m) {
      return m.role == "assistant" && m.turn_id == tid;
    });
    auto message = draft_assistant_message(*draft);
    if (!answered && !(message.content.empty() && draft->parts.empty())) {
      try {
        sessions.append_message(message);
        ++report.messages_written;
      } catch (const std::exception& e) {
        if (is_foreign_key_failure(e.what())) {
          warn("discarding orphan interrupted draft after message foreign key failure", sid, tid, e);
          drafts.remove_session(sid);
          ++report.orphans_dropped;
        } else {
          warn("failed to persist interrupted draft; skipping without blocking startup", sid, tid, e);
          ++report.skipped;
        }
        continue;
      }
    }
    // Repaired: without this the next start would stamp the turn and try the message again.
    drafts.remove_session(sid);
  }
  return report;
}

std::shared_ptr<session::SqliteDraftStore> open_session_drafts(const std::string& data_dir,
                                                               const session::SqliteSessionStore& sessions,
                                                               DraftRecoveryReport* report) {
  session::SessionDbLocation location{data_dir, std::nullopt};
  auto store = std::make_shared<session::SqliteDraftStore>(data_dir, location);
  auto stored = session::load_stored_drafts(location);
  const std::size_t restored = stored.size();
  if (restored > 0) {
    session::report_session_drafts("restored " + std::to_string(restored) + " in-flight draft(s) from " + data_dir);
  }
  store->restore(std::move(stored));
  auto result = recover_interrupted_turns(sessions, *store, vq::unix_ms());
  // Turns killed before their first draft have nothing above to recover from.
  result.turns_marked += session::mark_unfinished_turns_interrupted(location, vq::unix_ms());
  result.restored = restored;
  if (report) *report = result;
  return store;
}

}  // namespace vq::app
