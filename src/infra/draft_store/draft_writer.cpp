#include "infra/draft_store/draft_writer.hpp"

#include "infra/draft_store/draft_rows.hpp"

namespace vq::session::detail {

void add_to_batch(std::vector<DraftWriteCommand>& batch, DraftWriteCommand command) {
  using Kind = DraftWriteCommand::Kind;
  if (command.kind == Kind::Persist) {
    const std::string& sid = command.draft->sessionId;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      if (it->kind == Kind::Delete && it->session_id == sid) break;
      if (it->kind == Kind::Persist && it->draft->sessionId == sid) {
        *it = std::move(command);
        return;
      }
    }
    batch.push_back(std::move(command));
    return;
  }
  if (command.kind == Kind::Delete) {
    std::erase_if(batch, [&](const DraftWriteCommand& c) {
      return c.kind == Kind::Persist && c.draft->sessionId == command.session_id &&
             (!command.turn_id || c.draft->turnId == *command.turn_id);
    });
    batch.push_back(std::move(command));
  }
}

std::vector<std::shared_ptr<const SessionDraft>> collect_pending_drafts(DraftMapState& map, std::int64_t now,
                                                                        bool settled_too) {
  std::vector<std::shared_ptr<const SessionDraft>> out;
  std::lock_guard lk(map.mu);
  for (auto& [sid, live] : map.drafts) {
    if (!live.flush_pending || (live.settling && !settled_too)) continue;
    live.flush_pending = false;
    live.last_persisted_at_ms = now;
    out.push_back(live.share());
  }
  return out;
}

void hold_back_settled(DraftMapState& map, std::vector<DraftWriteCommand>& batch) {
  std::lock_guard lk(map.mu);
  std::erase_if(batch, [&](const DraftWriteCommand& c) {
    if (c.kind != DraftWriteCommand::Kind::Persist || !c.draft) return false;
    auto it = map.drafts.find(c.draft->sessionId);
    if (it == map.drafts.end() || !it->second.settling || it->second.view().turnId != c.draft->turnId) return false;
    it->second.flush_pending = true;
    return true;
  });
}

bool any_pending(DraftMapState& map) {
  std::lock_guard lk(map.mu);
  for (const auto& [sid, live] : map.drafts) {
    if (live.flush_pending && !live.settling) return true;
  }
  return false;
}

void report_persist_failure(const std::string& session_id, const std::exception& e) {
  report_session_drafts("failed to persist session " + session_id + ": " + e.what());
}

void report_delete_failure(const std::string& session_id, const std::exception& e) {
  report_session_drafts("failed to delete draft for " + session_id + ": " + e.what());
}

void write_draft_batch(const SessionDbLocation& location, std::vector<DraftWriteCommand> batch) {
  for (auto& c : batch) {
    if (c.kind == DraftWriteCommand::Kind::Persist) {
      const std::string session_id = c.draft->sessionId;
      try {
        persist_draft_row(location, std::move(c.draft));
      } catch (const std::exception& e) {
        report_persist_failure(session_id, e);
      }
    } else if (c.kind == DraftWriteCommand::Kind::Delete) {
      try {
        delete_draft_rows(location, c.session_id, c.turn_id);
      } catch (const std::exception& e) {
        report_delete_failure(c.session_id, e);
      }
    }
  }
}

}  // namespace vq::session::detail
