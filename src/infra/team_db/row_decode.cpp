#include "infra/team_db/row_decode.hpp"

#include <sqlite3.h>

#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/json/node.hpp"
#include "common/json/strict.hpp"

namespace vq::team_db {
namespace {

using sqlite::ColumnType;
using sqlite::Statement;

std::string_view type_text(ColumnType t) noexcept {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: break;
  }
  return "Null";
}

[[noreturn]] void conversion_error(const Statement& row, int col, std::string_view underlying) {
  std::string text = "Conversion error from type ";
  text += type_text(row.column_type(col));
  text += " at index: ";
  text += std::to_string(col);
  text += ", ";
  text += underlying;
  throw sqlite::SqliteError(SQLITE_MISMATCH, std::move(text));
}

std::string text(const Statement& row, int col) { return row.get<std::string>(col); }
std::optional<std::string> opt_text(const Statement& row, int col) {
  return row.get<std::optional<std::string>>(col);
}
std::int64_t integer(const Statement& row, int col) { return row.get<std::int64_t>(col); }
std::optional<std::int64_t> opt_integer(const Statement& row, int col) {
  return row.get<std::optional<std::int64_t>>(col);
}
bool flag(const Statement& row, int col) { return row.get<std::int64_t>(col) != 0; }

std::uint32_t u32_of(const Statement& row, int col, std::int64_t v) {
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    conversion_error(row, col, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(v);
}
std::uint32_t u32(const Statement& row, int col) { return u32_of(row, col, integer(row, col)); }

// Runs a conversion of the column's text; its failure becomes the row's conversion error.
template <class F>
auto convert(const Statement& row, int col, F&& fn) -> decltype(fn(std::string_view{})) {
  const auto raw = row.get<std::string_view>(col);
  try {
    return std::forward<F>(fn)(raw);
  } catch (const sqlite::SqliteError&) {
    throw;
  } catch (const std::exception& e) {
    conversion_error(row, col, e.what());
  }
}

template <class F>
auto convert_opt(const Statement& row, int col, F&& fn) -> std::optional<decltype(fn(std::string_view{}))> {
  if (row.is_null(col)) return std::nullopt;
  return convert(row, col, std::forward<F>(fn));
}

nlohmann::json json_value(std::string_view t) { return json::parse_value(t); }
std::vector<std::string> string_list(std::string_view t) { return json::from_text<std::vector<std::string>>(t); }

}  // namespace

team::TeamSchedule decode_schedule_row(const Statement& row) {
  team::TeamSchedule s;
  s.id = text(row, 0);
  s.team_id = text(row, 1);
  s.name = text(row, 2);
  s.schedule_expr = text(row, 3);
  s.timezone = text(row, 4);
  s.prompt_template = text(row, 5);
  s.enabled = flag(row, 6);
  s.next_run_at_ms = opt_integer(row, 7);
  s.last_run_status = convert_opt(row, 8, [](std::string_view t) { return team::parse_run_status(t); });
  s.last_run_at_ms = opt_integer(row, 9);
  s.created_at_ms = integer(row, 10);
  s.updated_at_ms = integer(row, 11);
  return s;
}

team::ScheduleRun decode_schedule_run_row(const Statement& row) {
  team::ScheduleRun r;
  r.id = text(row, 0);
  r.schedule_id = text(row, 1);
  r.team_id = text(row, 2);
  r.dedupe_key = text(row, 3);
  r.trigger_source = convert(row, 4, [](std::string_view t) { return team::parse_trigger_source(t); });
  r.status = convert(row, 5, [](std::string_view t) { return team::parse_run_status(t); });
  r.started_at_ms = integer(row, 6);
  r.finished_at_ms = opt_integer(row, 7);
  r.duration_ms = opt_integer(row, 8);
  r.summary = opt_text(row, 9);
  r.error_message = opt_text(row, 10);
  r.trace_session_id = opt_text(row, 11);
  r.trace_turn_id = opt_text(row, 12);
  r.trace_agent_id = opt_text(row, 13);
  return r;
}

TeamSessionRow decode_team_session_row(const Statement& row) {
  TeamSessionRow r;
  r.session_id = text(row, 0);
  r.team_id = text(row, 1);
  r.agent_id = text(row, 2);
  auto member = text(row, 3);
  if (!member.empty()) r.member_id = std::move(member);
  r.role = convert(row, 4, [](std::string_view t) {
    if (t != "main" && t != "topic" && t != "reflection") throw std::runtime_error("invalid team session role '" + std::string(t) + "'");
    return std::string(t);
  });
  r.file_scope_json = text(row, 5);
  r.created_at_ms = integer(row, 6);
  return r;
}

team::TeamConnector decode_connector_row(const Statement& row) {
  team::TeamConnector c;
  c.id = text(row, 0);
  c.team_id = text(row, 1);
  c.plugin_id = text(row, 2);
  c.identity_id = opt_text(row, 3);
  c.name = text(row, 4);
  c.capabilities = convert(row, 5, [](std::string_view t) {
    return json::from_text<std::vector<team::ConnectorCapability>>(t);
  });
  c.scope_config = convert(row, 6, json_value);
  c.ingress_enabled = flag(row, 7);
  c.enabled = flag(row, 8);
  c.created_at_ms = integer(row, 9);
  c.updated_at_ms = integer(row, 10);
  return c;
}

team::ConnectorEvent decode_connector_event_row(const Statement& row) {
  team::ConnectorEvent e;
  e.id = text(row, 0);
  e.connector_id = text(row, 1);
  e.team_id = text(row, 2);
  e.direction = convert(row, 3, [](std::string_view t) { return team::parse_connector_event_direction(t); });
  e.event_type = text(row, 4);
  e.actor_kind = text(row, 5);
  e.actor_name = opt_text(row, 6);
  e.actor_id = opt_text(row, 7);
  e.summary = text(row, 8);
  e.payload = convert_opt(row, 9, json_value);
  e.external_meta = convert_opt(row, 10, json_value);
  e.dedupe_key = opt_text(row, 11);
  e.trace_session_id = opt_text(row, 12);
  e.trace_turn_id = opt_text(row, 13);
  e.trace_agent_id = opt_text(row, 14);
  e.created_at_ms = integer(row, 15);
  return e;
}

team::KnowledgeDocument decode_knowledge_doc_row(const Statement& row) {
  team::KnowledgeDocument d;
  d.doc_id = text(row, 0);
  d.team_id = text(row, 1);
  d.kind = convert(row, 2, team::parse_knowledge_kind);
  d.load_mode = convert(row, 3, team::parse_knowledge_load_mode);
  d.status = convert(row, 4, team::parse_knowledge_status);
  d.title = text(row, 5);
  d.trigger_summary = text(row, 6);
  d.role_scope = opt_text(row, 7);
  d.tags = convert(row, 8, string_list);
  d.current_version = u32(row, 9);
  d.content_md = text(row, 10);
  d.latest_change_summary = text(row, 11);
  const std::int64_t hits = integer(row, 12);
  d.hit_count = hits < 0 ? 0 : static_cast<std::uint64_t>(hits);
  d.last_hit_at_ms = opt_integer(row, 13);
  d.last_origin = convert(row, 14, team::parse_knowledge_origin);
  d.source_goal_ids = convert(row, 15, string_list);
  d.created_at_ms = integer(row, 16);
  d.updated_at_ms = integer(row, 17);
  return d;
}

team::KnowledgeVersion decode_knowledge_version_row(const Statement& row) {
  team::KnowledgeVersion v;
  v.version = u32(row, 0);
  v.doc_id = text(row, 1);
  v.team_id = text(row, 2);
  v.kind = convert(row, 3, team::parse_knowledge_kind);
  v.load_mode = convert(row, 4, team::parse_knowledge_load_mode);
  v.title = text(row, 5);
  v.trigger_summary = text(row, 6);
  v.role_scope = opt_text(row, 7);
  v.tags = convert(row, 8, string_list);
  v.content_md = text(row, 9);
  v.change_summary = text(row, 10);
  v.origin = convert(row, 11, team::parse_knowledge_origin);
  v.actor_id = opt_text(row, 12);
  v.source_goal_id = opt_text(row, 13);
  if (const auto from = opt_integer(row, 14)) v.rolled_back_from_version = u32_of(row, 14, *from);
  v.created_at_ms = integer(row, 15);
  return v;
}

}  // namespace vq::team_db
