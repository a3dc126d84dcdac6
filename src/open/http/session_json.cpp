#include "open/http/session_json.hpp"

#include "common/error.hpp"
#include "open/http/connect/connect_reply.hpp"

#include <optional>
#include <string>

namespace vq::http {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json history_message(const session::VisibleHistoryMessage& v, HistoryPageForm form) {
  const session::StoredSessionMessage& m = v.message;
  json out = {{"id", m.id},
              {"sessionId", m.session_id},
              {"role", m.role},
              {"content", m.content},
              {"createdAtUnixMs", m.created_at_unix_ms}};
  if (m.turn_id) out["turnId"] = *m.turn_id;
  if (m.metadata_json) out["metadataJson"] = *m.metadata_json;
  if (m.seq) out["seq"] = *m.seq;
  if (!m.model_replay_messages.empty()) out[std::string(form.model_messages_key)] = m.model_replay_messages;
  if (v.status) out["status"] = *v.status;
  return out;
}

}  // namespace

json session_list_item(const session::SessionRecord& s) {
  json item = created_session(s);
  item.erase("session");
  item["archived"] = s.archived;
  return item;
}

json created_session(const session::SessionRecord& s) {
  json record = {{"id", s.id},
                 {"title", s.title},
                 {"projectId", optional_text(s.project_id)},
                 {"createdAtUnixMs", s.created_at_unix_ms},
                 {"updatedAtUnixMs", s.updated_at_unix_ms},
                 {"archived", s.archived}};
  return {{"sessionId", s.id},
          {"id", s.id},
          {"projectId", optional_text(s.project_id)},
          {"title", s.title},
          {"createdAtUnixMs", s.created_at_unix_ms},
          {"updatedAtUnixMs", s.updated_at_unix_ms},
          {"session", std::move(record)}};
}

HistoryRequest read_history_request(const json& request) {
  auto session_id = first_string_field(request, {"sessionId", "session_id"});
  if (!session_id || session_id->empty()) throw Error("sessionId is required");
  return {std::move(*session_id), session::parse_history_page_args(request)};
}

json history_page_json(const session::VisibleHistoryPage& page, HistoryPageForm form) {
  json messages = json::array();
  for (const auto& m : page.messages) messages.push_back(history_message(m, form));
  json out = {{"messages", std::move(messages)}, {"hasMore", page.has_more}};
  if (page.next_cursor)
    out["nextCursor"] = *page.next_cursor;
  else if (form.null_cursor)
    out["nextCursor"] = nullptr;
  return out;
}

}  // namespace vq::http
