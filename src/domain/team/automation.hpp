#pragma once
// Team schedules, schedule runs, connectors and connector events, with their JSON
// forms. Unlike the knowledge forms, these never omit a key: absent optional values
// are written as null.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vq::team {

enum class RunStatus { Running, Succeeded, Failed, Skipped };
enum class TriggerSource { Manual, Scheduled };
enum class ConnectorCapability { Ingress, Reply, Tools };
enum class ConnectorEventDirection { Inbound, Outbound, Action };

}  // namespace vq::team

// The names of the values as stored and sent; also what the JSON reader accepts.
namespace vq::json {
template <class E>
struct Enum;
template <>
struct Enum<team::RunStatus> {
  static constexpr std::array<std::pair<team::RunStatus, std::string_view>, 4> variants{{
      {team::RunStatus::Running, "running"},
      {team::RunStatus::Succeeded, "succeeded"},
      {team::RunStatus::Failed, "failed"},
      {team::RunStatus::Skipped, "skipped"},
  }};
};
template <>
struct Enum<team::TriggerSource> {
  static constexpr std::array<std::pair<team::TriggerSource, std::string_view>, 2> variants{{
      {team::TriggerSource::Manual, "manual"},
      {team::TriggerSource::Scheduled, "scheduled"},
  }};
};
template <>
struct Enum<team::ConnectorCapability> {
  static constexpr std::array<std::pair<team::ConnectorCapability, std::string_view>, 3> variants{{
      {team::ConnectorCapability::Ingress, "ingress"},
      {team::ConnectorCapability::Reply, "reply"},
      {team::ConnectorCapability::Tools, "tools"},
  }};
};
template <>
struct Enum<team::ConnectorEventDirection> {
  static constexpr std::array<std::pair<team::ConnectorEventDirection, std::string_view>, 3> variants{{
      {team::ConnectorEventDirection::Inbound, "inbound"},
      {team::ConnectorEventDirection::Outbound, "outbound"},
      {team::ConnectorEventDirection::Action, "action"},
  }};
};
}  // namespace vq::json

namespace vq::team {

std::string_view to_string(RunStatus v) noexcept;
std::string_view to_string(TriggerSource v) noexcept;
std::string_view to_string(ConnectorCapability v) noexcept;
std::string_view to_string(ConnectorEventDirection v) noexcept;

// Exact, case-sensitive matches. Failures throw vq::Error carrying the JSON reader's
// unknown-variant text ("unknown variant `x`, expected one of `a`, `b`").
RunStatus parse_run_status(std::string_view text);
TriggerSource parse_trigger_source(std::string_view text);
ConnectorCapability parse_connector_capability(std::string_view text);
ConnectorEventDirection parse_connector_event_direction(std::string_view text);

struct TeamSchedule {
  std::string id = {};
  std::string team_id = {};
  std::string name = {};
  std::string schedule_expr = {};
  std::string timezone = {};
  std::string prompt_template = {};
  bool enabled = false;
  std::optional<std::int64_t> next_run_at_ms = {};
  std::optional<RunStatus> last_run_status = {};
  std::optional<std::int64_t> last_run_at_ms = {};
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;

  bool operator==(const TeamSchedule&) const = default;
};

struct ScheduleRun {
  std::string id = {};
  std::string schedule_id = {};
  std::string team_id = {};
  std::string dedupe_key = {};
  TriggerSource trigger_source = TriggerSource::Manual;
  RunStatus status = RunStatus::Running;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> finished_at_ms = {};
  std::optional<std::int64_t> duration_ms = {};
  std::optional<std::string> summary = {};
  std::optional<std::string> error_message = {};
  std::optional<std::string> trace_session_id = {};
  std::optional<std::string> trace_turn_id = {};
  std::optional<std::string> trace_agent_id = {};

  bool operator==(const ScheduleRun&) const = default;
};

struct TeamConnector {
  std::string id = {};
  std::string team_id = {};
  std::string plugin_id = {};
  std::optional<std::string> identity_id = {};
  std::string name = {};
  std::vector<ConnectorCapability> capabilities = {};  // stored order, repeats kept
  nlohmann::json scope_config = {};                    // any JSON value, null included
  bool ingress_enabled = false;
  bool enabled = false;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;

  bool has_capability(ConnectorCapability cap) const;
  // Whether the package `manifest_id` is this connector's plugin: "@acme/chat" and "@acme.chat"
  // name the same package.
  bool runs_on(std::string_view manifest_id) const;

  bool operator==(const TeamConnector&) const = default;
};

// The topic under which a connector of the built-in plugin `plugin_id` brings in messages when
// its scope names none: "vu.inbound" for "@mossfarl.vu", "feishu.inbound" for "@mossfarl.feishu";
// none for any other plugin. The team routing matches on it, and the plugin's own channel may
// publish it undeclared.
std::optional<std::string_view> builtin_inbound_topic(std::string_view plugin_id);
// The built-in topic of the plugin that the package `manifest_id` is (its id or the same id
// written with a slash).
std::optional<std::string_view> package_builtin_inbound_topic(std::string_view manifest_id);
// The trimmed `inboundTopic` of the connector's scope; none when absent, not text, or blank.
std::optional<std::string> configured_inbound_topic(const TeamConnector& connector);

struct ConnectorEvent {
  std::string id = {};
  std::string connector_id = {};
  std::string team_id = {};
  ConnectorEventDirection direction = ConnectorEventDirection::Inbound;
  std::string event_type = {};
  std::string actor_kind = {};
  std::optional<std::string> actor_name = {};
  std::optional<std::string> actor_id = {};
  std::string summary = {};
  std::optional<nlohmann::json> payload = {};
  std::optional<nlohmann::json> external_meta = {};
  std::optional<std::string> dedupe_key = {};
  std::optional<std::string> trace_session_id = {};
  std::optional<std::string> trace_turn_id = {};
  std::optional<std::string> trace_agent_id = {};
  std::int64_t created_at_ms = 0;

  bool operator==(const ConnectorEvent&) const = default;
};

nlohmann::json write_run_status(RunStatus v);
nlohmann::json write_team_schedule(const TeamSchedule& s);
nlohmann::json write_team_schedule_list(const std::vector<TeamSchedule>& list);
nlohmann::json write_schedule_run(const ScheduleRun& r);
nlohmann::json write_schedule_run_list(const std::vector<ScheduleRun>& list);
nlohmann::json write_connector_event(const ConnectorEvent& e);
nlohmann::json write_connector_event_list(const std::vector<ConnectorEvent>& list);

}  // namespace vq::team
