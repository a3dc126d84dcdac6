#include "domain/team/automation.hpp"

#include "common/error.hpp"
#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"

#include <algorithm>

namespace vq::team {
namespace {

// The JSON reader's look-up, failing with vq::Error instead of json::Error.
template <json::EnumType E>
E parse_variant(std::string_view text) {
  try {
    return json::detail::enum_lookup<E>(text, json::Pos{});
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
}

nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}
nlohmann::json opt(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}
nlohmann::json opt(const std::optional<nlohmann::json>& v) { return v ? *v : nlohmann::json(); }

template <typename T, typename F>
nlohmann::json list_of(const std::vector<T>& items, F write) {
  auto out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

}  // namespace

std::string_view to_string(RunStatus v) noexcept { return json::enum_name(v); }
std::string_view to_string(TriggerSource v) noexcept { return json::enum_name(v); }
std::string_view to_string(ConnectorCapability v) noexcept { return json::enum_name(v); }
std::string_view to_string(ConnectorEventDirection v) noexcept { return json::enum_name(v); }

RunStatus parse_run_status(std::string_view text) { return parse_variant<RunStatus>(text); }
TriggerSource parse_trigger_source(std::string_view text) { return parse_variant<TriggerSource>(text); }
ConnectorCapability parse_connector_capability(std::string_view text) {
  return parse_variant<ConnectorCapability>(text);
}
ConnectorEventDirection parse_connector_event_direction(std::string_view text) {
  return parse_variant<ConnectorEventDirection>(text);
}

nlohmann::json write_run_status(RunStatus v) { return std::string(to_string(v)); }

nlohmann::json write_team_schedule(const TeamSchedule& s) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = s.id;
  out["teamId"] = s.team_id;
  out["name"] = s.name;
  out["scheduleExpr"] = s.schedule_expr;
  out["timezone"] = s.timezone;
  out["promptTemplate"] = s.prompt_template;
  out["enabled"] = s.enabled;
  out["nextRunAtMs"] = opt(s.next_run_at_ms);
  out["lastRunStatus"] = s.last_run_status ? write_run_status(*s.last_run_status) : nlohmann::json();
  out["lastRunAtMs"] = opt(s.last_run_at_ms);
  out["createdAtMs"] = s.created_at_ms;
  out["updatedAtMs"] = s.updated_at_ms;
  return out;
}

nlohmann::json write_team_schedule_list(const std::vector<TeamSchedule>& list) {
  return list_of(list, write_team_schedule);
}

nlohmann::json write_schedule_run(const ScheduleRun& r) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = r.id;
  out["scheduleId"] = r.schedule_id;
  out["teamId"] = r.team_id;
  out["dedupeKey"] = r.dedupe_key;
  out["triggerSource"] = std::string(to_string(r.trigger_source));
  out["status"] = write_run_status(r.status);
  out["startedAtMs"] = r.started_at_ms;
  out["finishedAtMs"] = opt(r.finished_at_ms);
  out["durationMs"] = opt(r.duration_ms);
  out["summary"] = opt(r.summary);
  out["errorMessage"] = opt(r.error_message);
  out["traceSessionId"] = opt(r.trace_session_id);
  out["traceTurnId"] = opt(r.trace_turn_id);
  out["traceAgentId"] = opt(r.trace_agent_id);
  return out;
}

nlohmann::json write_schedule_run_list(const std::vector<ScheduleRun>& list) {
  return list_of(list, write_schedule_run);
}

nlohmann::json write_connector_event(const ConnectorEvent& e) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = e.id;
  out["connectorId"] = e.connector_id;
  out["teamId"] = e.team_id;
  out["direction"] = std::string(to_string(e.direction));
  out["eventType"] = e.event_type;
  out["actorKind"] = e.actor_kind;
  out["actorName"] = opt(e.actor_name);
  out["actorId"] = opt(e.actor_id);
  out["summary"] = e.summary;
  out["payload"] = opt(e.payload);
  out["externalMeta"] = opt(e.external_meta);
  out["dedupeKey"] = opt(e.dedupe_key);
  out["traceSessionId"] = opt(e.trace_session_id);
  out["traceTurnId"] = opt(e.trace_turn_id);
  out["traceAgentId"] = opt(e.trace_agent_id);
  out["createdAtMs"] = e.created_at_ms;
  return out;
}

nlohmann::json write_connector_event_list(const std::vector<ConnectorEvent>& list) {
  return list_of(list, write_connector_event);
}

bool TeamConnector::has_capability(ConnectorCapability cap) const {
  return std::find(capabilities.begin(), capabilities.end(), cap) != capabilities.end();
}

bool TeamConnector::runs_on(std::string_view manifest_id) const {
  if (manifest_id == plugin_id) return true;
  std::string dotted(manifest_id);
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  return dotted == plugin_id;
}

namespace {
struct BuiltinConnectorPlugin {
  std::string_view plugin_id;
  std::string_view inbound_topic;
};
constexpr BuiltinConnectorPlugin kBuiltinConnectorPlugins[] = {{"@mossfarl.vu", "vu.inbound"},
                                                               {"@mossfarl.feishu", "feishu.inbound"}};
}  // namespace

std::optional<std::string_view> builtin_inbound_topic(std::string_view plugin_id) {
  for (const auto& p : kBuiltinConnectorPlugins) {
    if (p.plugin_id == plugin_id) return p.inbound_topic;
  }
  return std::nullopt;
}

std::optional<std::string_view> package_builtin_inbound_topic(std::string_view manifest_id) {
  for (const auto& p : kBuiltinConnectorPlugins) {
    if (TeamConnector{.plugin_id = std::string(p.plugin_id)}.runs_on(manifest_id)) return p.inbound_topic;
  }
  return std::nullopt;
}

std::optional<std::string> configured_inbound_topic(const TeamConnector& connector) {
  if (!connector.scope_config.is_object()) return std::nullopt;
  const auto it = connector.scope_config.find("inboundTopic");
  if (it == connector.scope_config.end() || !it->is_string()) return std::nullopt;
  const auto topic = trim(it->get_ref<const std::string&>());
  if (topic.empty()) return std::nullopt;
  return std::string(topic);
}

}  // namespace vq::team
