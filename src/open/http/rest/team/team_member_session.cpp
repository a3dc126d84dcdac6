#include "open/http/rest/team/team_member_session.hpp"

#include "common/error.hpp"
#include "common/runtime/keyed_mutex.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "infra/team_db/team_session_index.hpp"

namespace vq::http {

using nlohmann::json;

namespace {

rt::KeyedMutexes& main_session_locks() {
  static rt::KeyedMutexes locks;
  return locks;
}

rt::Task<std::vector<team_db::TeamSessionRow>> index_rows(std::filesystem::path data_dir, team_db::TeamSessionQuery query) {
  auto listing = [data_dir, query] { return team_db::SqliteTeamSessionIndex(data_dir).list(query); };
  co_return co_await rt::spawn_blocking(std::move(listing));
}

}  // namespace

rt::Task<chat::TeamSessionRecord> ensure_member_main_session(std::shared_ptr<session::SessionRepository> sessions,
                                                             std::filesystem::path data_dir, std::string team_id,
                                                             std::string agent_id, std::string member_id,
                                                             std::string title) {
  auto guard = co_await main_session_locks().lock(team_id + "\n" + agent_id + "\n" + member_id);
  team_db::TeamSessionQuery query{team_id, agent_id};
  auto rows = co_await index_rows(data_dir, std::move(query));
  for (auto& row : rows) {
    if (row.role != "main" || row.member_id.value_or("") != member_id) continue;
    // A register row whose session is gone is replaced by a new session below.
    auto existing = co_await sessions->get_session_row(row.session_id);
    if (!existing) continue;
    co_return co_await chat::load_team_session_record(sessions, std::move(row));
  }
  const std::string name = trim(title).empty() ? std::string("主理人 Main Session") : title;
  chat::TeamSessionRecord record;
  std::optional<std::string> project = agent_id;
  record.session = co_await sessions->create_session(name, std::move(project));
  record.metadata.role = session::SessionRole::Main;
  record.metadata.team_id = team_id;
  record.row = team_db::TeamSessionRow{record.session.id, team_id, agent_id, member_id, "main", "[]", unix_ms()};
  auto index = std::make_shared<team_db::SqliteTeamSessionIndex>(data_dir);
  co_return co_await chat::register_team_session(sessions, std::move(index), std::move(record));
}

rt::Task<std::vector<chat::TeamSessionRecord>> list_all_team_session_records(
    std::shared_ptr<session::SessionRepository> sessions, std::filesystem::path data_dir, std::string team_id,
    std::optional<std::string> agent_id) {
  team_db::TeamSessionQuery query{team_id, std::move(agent_id)};
  auto rows = co_await index_rows(data_dir, std::move(query));
  std::vector<chat::TeamSessionRecord> out;
  for (auto& row : rows) out.push_back(co_await chat::load_team_session_record(sessions, std::move(row)));
  co_return out;
}

json team_session_record_json(const chat::TeamSessionRecord& record) {
  json out = chat::serialize_session_metadata(record);
  out["sessionId"] = record.row.session_id;
  out["teamId"] = record.row.team_id;
  out["agentId"] = record.row.agent_id;
  out["memberId"] = record.row.member_id && !record.row.member_id->empty() ? json(*record.row.member_id) : json(nullptr);
  out["title"] = record.session.title;
  out["status"] = record.metadata.session_status.value_or(record.session.archived ? "archived" : "active");
  out["createdAtUnixMs"] = record.session.created_at_unix_ms;
  out["updatedAtUnixMs"] = record.session.updated_at_unix_ms;
  return out;
}

}  // namespace vq::http
