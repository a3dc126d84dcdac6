#include "biz/chat/team_session_records.hpp"

#include "common/error.hpp"
#include "common/json/read.hpp"
#include "domain/event/daemon_event.hpp"

namespace vq::chat {

namespace {

using njson = nlohmann::json;

njson opt_text(const std::optional<std::string>& s) { return s ? njson(*s) : njson(nullptr); }

// The record of the row; none when the session store no longer holds its session.
rt::Task<std::optional<TeamSessionRecord>> load_record_if_present(std::shared_ptr<session::SessionRepository> sessions,
                                                                  team_db::TeamSessionRow row) {
  TeamSessionRecord record;
  auto session = co_await sessions->get_session_row(row.session_id);
  if (!session) co_return std::nullopt;
  record.session = std::move(*session);
  if (auto metadata = co_await sessions->get_session_metadata(row.session_id)) record.metadata = std::move(*metadata);
  record.has_messages = co_await sessions->has_messages(row.session_id);
  record.row = std::move(row);
  co_return record;
}

}  // namespace

rt::Task<TeamSessionRecord> load_team_session_record(std::shared_ptr<session::SessionRepository> sessions,
                                                     team_db::TeamSessionRow row) {
  const std::string id = row.session_id;
  auto loading = load_record_if_present(std::move(sessions), std::move(row));
  auto record = co_await std::move(loading);
  if (!record) throw Error("[NOT_FOUND] session '" + id + "' not found");
  co_return std::move(*record);
}

rt::Task<std::vector<TeamSessionRecord>> list_team_session_records(std::shared_ptr<team_db::TeamSessionIndex> index,
                                                                   std::shared_ptr<session::SessionRepository> sessions,
                                                                   team_db::TeamSessionQuery query) {
  auto listing = [index, query] { return index->list(query); };
  auto rows = co_await rt::spawn_blocking(std::move(listing));
  std::vector<TeamSessionRecord> records;
  for (auto& row : rows) {
    if (row.role == "reflection") continue;
    // A session deleted behind the register's back is left out rather than failing the team.
    auto loading = load_record_if_present(sessions, std::move(row));
    if (auto record = co_await std::move(loading)) records.push_back(std::move(*record));
  }
  co_return records;
}

rt::Task<TeamSessionRecord> register_team_session(std::shared_ptr<session::SessionRepository> sessions,
                                                  std::shared_ptr<team_db::TeamSessionIndex> index,
                                                  TeamSessionRecord record) {
  const std::string id = record.row.session_id;
  auto current = co_await sessions->get_session_metadata(id);
  session::SessionMetadata merged = current.value_or(session::SessionMetadata{});
  const auto& given = record.metadata;
  merged.role = given.role;
  if (given.team_id) merged.team_id = given.team_id;
  if (given.parent_session_id) merged.parent_session_id = given.parent_session_id;
  if (given.origin_source_type) merged.origin_source_type = given.origin_source_type;
  if (given.origin_source_id) merged.origin_source_id = given.origin_source_id;
  if (given.reflection_date) merged.reflection_date = given.reflection_date;
  if (given.session_status) merged.session_status = given.session_status;
  if (given.reflection_completed_at_unix_ms) merged.reflection_completed_at_unix_ms = given.reflection_completed_at_unix_ms;
  if (!co_await sessions->update_session_metadata(id, merged))
    throw Error("[NOT_FOUND] session '" + id + "' not found");
  record.metadata = std::move(merged);
  auto writing = [index, row = record.row] { index->upsert(row); };
  co_await rt::spawn_blocking(std::move(writing));
  co_return record;
}

rt::Task<bool> team_index_has_row(std::shared_ptr<team_db::TeamSessionIndex> index, team_db::TeamSessionQuery query) {
  auto looking = [index, query] { return index->has_row(query); };
  co_return co_await rt::spawn_blocking(std::move(looking));
}

njson serialize_session_metadata(const TeamSessionRecord& record) {
  njson scope = vq::json::parse_value_or_discarded(record.row.file_scope_json);
  if (scope.is_discarded()) scope = nullptr;
  return njson{{"role", record.row.role},
               {"fileScope", std::move(scope)},
               {"originSourceType", opt_text(record.metadata.origin_source_type)},
               {"originSourceId", opt_text(record.metadata.origin_source_id)},
               {"parentSessionId", opt_text(record.metadata.parent_session_id)},
               {"reflectionDate", opt_text(record.metadata.reflection_date)},
               {"hasMessages", record.has_messages}};
}

void publish_team_session_event(EventPublisher& events, const TeamSessionRecord& record) {
  events.publish(new_daemon_event("team.session", serialize_session_metadata(record)));
}

njson team_session_event_payload(const TeamSessionRecord& record) {
  njson payload = serialize_session_metadata(record);
  payload["sessionId"] = record.row.session_id;
  payload["teamId"] = record.row.team_id;
  payload["agentId"] = record.row.agent_id;
  payload["memberId"] = opt_text(record.row.member_id);
  payload["title"] = record.session.title;
  payload["status"] = opt_text(record.metadata.session_status);
  payload["createdAtUnixMs"] = record.row.created_at_ms;
  payload["updatedAtUnixMs"] = record.session.updated_at_unix_ms;
  return payload;
}

}  // namespace vq::chat
