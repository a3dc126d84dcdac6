#include "infra/draft_store/draft_rows.hpp"

#include <filesystem>
#include <map>
#include <tuple>

#include "common/error.hpp"
#include "infra/sqlite/sql_context.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"

namespace vq::session {

namespace {

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The database a draft is written to: pinned, else the one holding the session, else the
// owning agent's (the default agent's when the draft names none).
std::string draft_db_path(const SessionDbLocation& location, const SessionDraft& draft) {
  if (location.pinned_db_path) return *location.pinned_db_path;
  if (auto found = locate_session_db(location, draft.sessionId)) return *found;
  const std::string owner = draft.agentId.value_or("agt_default");
  if (!is_valid_owner_id(owner)) throw vq::Error("invalid draft database owner ID");
  return agent_session_db_path(location.data_dir, owner);
}

void write_draft_row(const std::string& db, const std::string& session_id, const std::string& turn_id,
                     std::int64_t updated_at_ms, const std::string& payload) {
  auto conn = open_session_db_connection(db);
  sqlite::with_context(
      [&] {
        conn->execute(
            "INSERT INTO session_drafts (session_id, turn_id, payload_json, updated_at_ms)\n"
            "VALUES (?1, ?2, ?3, ?4)\n"
            "ON CONFLICT(session_id) DO UPDATE SET turn_id = excluded.turn_id,\n"
            "payload_json = excluded.payload_json, updated_at_ms = excluded.updated_at_ms",
            session_id, turn_id, payload, updated_at_ms);
      },
      "failed to write draft in {}", db);
}

}  // namespace

void persist_draft_row(const SessionDbLocation& location, const SessionDraft& draft) {
  if (draft.sessionId.empty() || draft.turnId.empty()) throw vq::Error("draft requires a session ID and turn ID");
  const std::string db = draft_db_path(location, draft);
  write_draft_row(db, draft.sessionId, draft.turnId, draft.updatedAtUnixMs, serialize_session_draft(draft));
}

void persist_draft_row(const SessionDbLocation& location, std::shared_ptr<const SessionDraft> draft) {
  if (draft->sessionId.empty() || draft->turnId.empty()) throw vq::Error("draft requires a session ID and turn ID");
  const std::string db = draft_db_path(location, *draft);
  const std::string payload = serialize_session_draft(*draft);
  const std::string session_id = draft->sessionId;
  const std::string turn_id = draft->turnId;
  const std::int64_t updated_at_ms = draft->updatedAtUnixMs;
  draft.reset();
  write_draft_row(db, session_id, turn_id, updated_at_ms, payload);
}

void delete_draft_rows(const SessionDbLocation& location, const std::string& session_id,
                       const std::optional<std::string>& turn_id) {
  std::optional<std::string> failure;
  for (const auto& db : candidate_session_dbs(location)) {
    if (!file_exists(db)) continue;
    try {
      auto conn = open_session_db_connection(db);
      sqlite::with_context(
          [&] {
            conn->execute("DELETE FROM session_drafts WHERE session_id = ?1 AND (?2 IS NULL OR turn_id = ?2)",
                          session_id, turn_id);
          },
          "failed to delete draft in {}", db);
    } catch (const std::exception& e) {
      if (!failure) failure = e.what();
    }
  }
  if (failure) throw vq::Error(*failure);
}

std::vector<SessionDraft> load_stored_drafts(const SessionDbLocation& location) {
  std::map<std::string, SessionDraft> kept;
  for (const auto& db : candidate_session_dbs(location)) {
    struct Row {
      std::string session_id;
      std::string turn_id;
      std::string payload;
    };
    std::vector<Row> rows;
    try {
      auto conn = open_session_db_connection(db);
      sqlite::with_context(
          [&] {
            auto stmt = conn->prepare("SELECT session_id, turn_id, payload_json FROM session_drafts");
            while (stmt.step())
              rows.push_back({stmt.get<std::string>(0), stmt.get<std::string>(1), stmt.get<std::string>(2)});
          },
          "failed to query drafts in {}", db);
    } catch (const std::exception& e) {
      report_session_drafts(std::string("failed to load drafts: ") + e.what());
      continue;
    }
    for (auto& row : rows) {
      SessionDraft draft;
      try {
        draft = read_session_draft(row.payload);
      } catch (const std::exception& e) {
        report_session_drafts("ignoring unreadable draft " + row.session_id + " in " + db + ": " + e.what());
        continue;
      }
      if (draft.sessionId != row.session_id || draft.turnId != row.turn_id) {
        report_session_drafts("ignoring draft with mismatched identity in " + db + ": " + row.session_id);
        continue;
      }
      auto it = kept.find(draft.sessionId);
      if (it == kept.end()) {
        kept.emplace(draft.sessionId, std::move(draft));
      } else if (std::tie(draft.updatedAtUnixMs, draft.turnId) >
                 std::tie(it->second.updatedAtUnixMs, it->second.turnId)) {
        it->second = std::move(draft);
      }
    }
  }
  std::vector<SessionDraft> out;
  out.reserve(kept.size());
  for (auto& [id, draft] : kept) out.push_back(std::move(draft));
  return out;
}

}  // namespace vq::session
