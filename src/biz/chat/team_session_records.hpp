#pragma once
// A team's sessions as the orchestrator sees them: the register in team.db joined with the
// session store (row, metadata, whether anything was said), registering a session in a team and
// announcing it on the event bus.
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/session/session_records.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/team_db/team_session_index.hpp"

namespace vq::chat {

struct TeamSessionRecord {
  session::SessionRecord session;
  session::SessionMetadata metadata;  // default values when the session has none
  bool has_messages = false;
  team_db::TeamSessionRow row;
};

// The non-reflection sessions of the query, in the register's order; a row whose session the
// store no longer holds is left out; the first error ends it.
rt::Task<std::vector<TeamSessionRecord>> list_team_session_records(std::shared_ptr<team_db::TeamSessionIndex> index,
                                                                   std::shared_ptr<session::SessionRepository> sessions,
                                                                   team_db::TeamSessionQuery query);
// "[NOT_FOUND] session '<id>' not found" when the register names a session the store lacks.
rt::Task<TeamSessionRecord> load_team_session_record(std::shared_ptr<session::SessionRepository> sessions,
                                                     team_db::TeamSessionRow row);
// Writes the record's metadata over the session's, then its row into the register; nothing
// more after the first error.
rt::Task<TeamSessionRecord> register_team_session(std::shared_ptr<session::SessionRepository> sessions,
                                                  std::shared_ptr<team_db::TeamSessionIndex> index,
                                                  TeamSessionRecord record);
rt::Task<bool> team_index_has_row(std::shared_ptr<team_db::TeamSessionIndex> index, team_db::TeamSessionQuery query);

// {"role", "fileScope", "originSourceType", "originSourceId", "parentSessionId",
// "reflectionDate", "hasMessages"}.
nlohmann::json serialize_session_metadata(const TeamSessionRecord& record);
// Publishes "team.session" with the record's metadata.
void publish_team_session_event(EventPublisher& events, const TeamSessionRecord& record);
// The "team.session" payload of a team session that was registered or changed:
// serialize_session_metadata's keys with "sessionId", "teamId", "agentId", "memberId" (null
// when absent), "title" (the session's), "status" (the metadata's, null when absent),
// "createdAtUnixMs" (the register row's) and "updatedAtUnixMs" (the session's) beside them.
nlohmann::json team_session_event_payload(const TeamSessionRecord& record);

}  // namespace vq::chat
