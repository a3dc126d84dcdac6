#include "biz/tool/team/automation_tools.hpp"

#include <algorithm>
#include <array>

#include "common/error.hpp"
#include "common/json/strict.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "biz/tool/team/team_tools.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

json page_limit_schema() {
  return json{{"type", "integer"}, {"minimum", 1}, {"maximum", 200}, {"default", 50}};
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& ids, std::string_view name) {
  return std::find(ids.begin(), ids.end(), name) != ids.end();
}

std::string required_string(const json& args, std::string_view key) {
  auto v = optional_trimmed_string(args, key);
  if (!v) throw Error("[INVALID_ARGUMENT] " + std::string(key) + " is required");
  return *v;
}

ToolOutput ok(json value) { return ToolOutput{std::nullopt, std::move(value), true}; }

// ---- sessions, topics, mail ----

constexpr std::string_view kSpawnTopic = "@velquine.core:session.spawn_topic";
constexpr std::string_view kSessionList = "@velquine.core:agent.session_list";
constexpr std::string_view kSessionRead = "@velquine.core:agent.session_read";
constexpr std::string_view kMessageSend = "@velquine.core:agent.session_message_send";
constexpr std::string_view kSendMail = "@velquine.core:agent.send_mail";
constexpr std::string_view kRequest = "@velquine.core:agent.request";
constexpr std::string_view kNotice = "@velquine.core:agent.notice";
constexpr std::array<std::string_view, 5> kTrustedSessionIds = {kSpawnTopic, kMessageSend, kSendMail, kRequest,
                                                                 kNotice};

// The team of a session tool call. Only the Assistant may name a team it is not trusted with:
// another agent reaches the sessions of its own team alone (`for_sessions`: also no team-less
// listing, reading or messaging of every team's sessions).
std::optional<std::string> session_team(const std::optional<AutomationScope>& scope, const json& args,
                                        bool for_sessions = true) {
  const std::optional<std::string> trusted = scope ? scope->team_id : std::nullopt;
  const bool assistant = scope && scope->assistant;
  auto asked = optional_trimmed_string(args, "teamId");
  if (!trusted && !assistant && (asked || for_sessions))
    throw Error("[PERMISSION_DENIED] session access requires a trusted team or Assistant context");
  if (!asked) return trusted;
  if (!trusted) {
    if (!layout::is_team_scope_id(*asked))
      throw Error("[INVALID_ARGUMENT] teamId '" + *asked + "' is not a team scope id");
    return asked;
  }
  if (*asked != *trusted) throw Error("[PERMISSION_DENIED] cross-team session access is forbidden");
  return trusted;
}

std::vector<std::string> read_file_scope(const json& args) {
  std::vector<std::string> out;
  if (!args.is_object() || !args.contains("fileScope") || args.at("fileScope").is_null()) return out;
  const json& v = args.at("fileScope");
  if (!v.is_array()) throw Error("[INVALID_ARGUMENT] fileScope must be an array of strings");
  for (const auto& e : v) {
    if (!e.is_string() || trim(e.get_ref<const std::string&>()).empty())
      throw Error("[INVALID_ARGUMENT] fileScope must contain only non-empty strings");
    out.emplace_back(trim(e.get_ref<const std::string&>()));
  }
  return out;
}

std::uint32_t read_session_limit(const json& args) {
  if (args.is_object() && args.contains("limit")) {
    const json& v = args.at("limit");
    std::optional<std::uint64_t> n;
    if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (n) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 200));
  }
  return 20;
}

// The mail the arguments ask for; the team, sender and id are filled in by the caller.
team::MailRequest read_mail(std::string_view tool, const json& args) {
  team::MailRequest mail;
  mail.to_agent_id = required_string(args, "toAgentId");
  auto content = optional_trimmed_string(args, "content");
  if (!content) content = optional_trimmed_string(args, "message");
  if (!content) throw Error("[INVALID_ARGUMENT] content is required (message is accepted as an alias)");
  mail.content = *content;
  mail.reply_to_mail_id = optional_trimmed_string(args, "replyToMailId");
  const auto notice_key = optional_trimmed_string(args, "noticeKey");
  if (auto kind = optional_trimmed_string(args, "kind")) {
    const auto parsed = team::parse_mail_kind(*kind);
    if (!parsed) throw Error("[INVALID_ARGUMENT] kind must be request, reply or notice, got '" + *kind + "'");
    mail.kind = *parsed;
  } else if (tool == kNotice || notice_key) {
    mail.kind = team::MailKind::Notice;
  } else {
    mail.kind = mail.reply_to_mail_id ? team::MailKind::Reply : team::MailKind::Request;
  }
  if (mail.kind == team::MailKind::Notice)
    mail.silent = team::MailRequest::SilentNotice{notice_key.value_or("default"),
                                                  optional_trimmed_string(args, "summary").value_or("通知")};
  if (auto mode = optional_trimmed_string(args, "mode")) {
    if (*mode != "steer" && *mode != "queue")
      throw Error("[INVALID_ARGUMENT] mode must be steer or queue, got '" + *mode + "'");
    mail.queue_when_busy = *mode == "queue";
  }
  return mail;
}

// ---- connectors ----

constexpr std::string_view kConnectorList = "@velquine.core:connector.list";
constexpr std::string_view kConnectorRead = "@velquine.core:connector.read";
constexpr std::string_view kConnectorEvents = "@velquine.core:connector.events";
constexpr std::string_view kAttachStream = "@velquine.core:connector.attach_stream";
constexpr std::array<std::string_view, 4> kConnectorIds = {kConnectorList, kConnectorRead, kConnectorEvents,
                                                            kAttachStream};

// ---- schedules ----

constexpr std::string_view kScheduleList = "@velquine.core:schedule.list";
constexpr std::string_view kScheduleUpsert = "@velquine.core:schedule.upsert";
constexpr std::string_view kScheduleRemove = "@velquine.core:schedule.remove";
constexpr std::string_view kScheduleTrigger = "@velquine.core:schedule.trigger";
constexpr std::string_view kScheduleRuns = "@velquine.core:schedule.runs";
constexpr std::array<std::string_view, 5> kScheduleIds = {kScheduleList, kScheduleUpsert, kScheduleRemove,
                                                           kScheduleTrigger, kScheduleRuns};

struct ScheduleUpsertArgs {
  std::optional<std::string> id;
  std::optional<std::string> timezone;
  std::string promptTemplate;
  std::optional<bool> enabled;
};

}  // namespace
}  // namespace vq::tool

namespace vq::json {
template <>
struct Record<tool::ScheduleUpsertArgs> {
  using T = tool::ScheduleUpsertArgs;
  static constexpr std::string_view name = "ScheduleUpsertArgs";
  static constexpr auto fields = std::tuple{opt("id", &T::id), opt("timezone", &T::timezone),
                                            req("promptTemplate", &T::promptTemplate), opt("enabled", &T::enabled)};
};
}  // namespace vq::json

namespace vq::tool {

AutomationScope automation_scope_of(const ToolCallContext& context) {
  AutomationScope scope;
  if (context.team_id && layout::is_team_scope_id(*context.team_id)) scope.team_id = std::string(trim(*context.team_id));
  else if (context.project_id && layout::is_team_scope_id(*context.project_id))
    scope.team_id = std::string(trim(*context.project_id));
  scope.agent_id = context.agent_id.value_or("");
  scope.session_id = context.session_id.value_or("");
  scope.turn_id = context.turn_id;
  scope.assistant = context.project_id && trim(*context.project_id) == kAssistantProjectId;
  return scope;
}

// ---- session family ----

std::vector<ToolDefinition> SessionToolFamily::definitions() const {
  const json s = typed("string");
  return {
      {std::string(kSpawnTopic),
       "异步派生一个独立的 Topic SubSession；立即返回 sessionId 与租约等待状态。没有非终态计划项就不能调用：调用前必须已用计划工具登记非终态计划项并写清负责人与完成条件，否则拒绝启动。聊天进度句和孤立子会话不会被自动恢复。完成、阻塞、等待用户输入会停止唤醒。",
       object_schema({{"teamId", s},
                      {"agentId", s},
                      {"topicTitle", s},
                      {"prompt", s},
                      {"fileScope", {{"type", "array"}, {"items", s}}},
                      {"originChannelId", s},
                      {"sourceMailId",
                       described("可选：本次 Topic 处理的来源邮件 mailId（RouterSession 派工时传入，运行侧据此免除回合结束提醒）")},
                      {"replyToAgentId",
                       described("可选：WorkerSession 回信目标智能体 ID，完成后可直接回信而不必经过 RouterSession 转发")}},
                     {"topicTitle", "prompt"})},
      {std::string(kSessionList), "列出项目组下的智能体主会话与 Topic 子会话；可按 agentId 收敛到某个智能体。",
       object_schema({{"teamId", s}, {"agentId", s}})},
      {std::string(kSessionRead), "读取目标智能体会话的最近消息与状态。",
       object_schema({{"sessionId", s}, {"teamId", s}, {"limit", {{"type", "integer"}, {"default", 20}}}},
                     {"sessionId"})},
      {std::string(kMessageSend),
       "向目标智能体会话发送协作/跟进消息：给定 sessionId 直达该会话，只给 agentId 则投递其主会话。",
       object_schema({{"message", s}, {"sessionId", s}, {"agentId", s}, {"teamId", s}}, {"message"})},
      {std::string(kSendMail),
       "向目标智能体（toAgentId）的 AgentMailbox 发送跨智能体邮件（AgentMail）。支持三种类型（kind）：request（发起协作请求，唤醒对方并要求回信）、reply（回复请求，填入 replyToMailId 销账并唤醒对方，不再要求对方回信）、notice（静默通知，填入 noticeKey 按键折叠覆盖，不唤醒对方）。",
       object_schema(
           {{"toAgentId", described("目标智能体 ID（如 agt_xxx）")},
            {"kind",
             {{"type", "string"},
              {"enum", {"request", "reply", "notice"}},
              {"description", "邮件类型：request（请求，默认）、reply（回信，需填 replyToMailId 或对某封来信作答）、notice（静默通知，不唤醒对方）"}}},
            {"content", described("邮件正文内容（兼容别名 message）")},
            {"message", described("邮件正文内容（content 的兼容别名）")},
            {"replyToMailId", described("当 kind=reply 时填入原请求邮件的 mailId")},
            {"noticeKey", described("当 kind=notice 时填入通知去重/折叠键（相同 key 自动覆盖旧通知）")},
            {"summary", described("当 kind=notice 时填入一句话摘要")},
            {"mode",
             {{"type", "string"}, {"enum", {"steer", "queue"}}, {"description", "可选：request/reply 的唤醒投递模式，默认 steer"}}},
            {"teamId", described("可选：项目组 ID")}},
           {"toAgentId"})},
  };
}

bool SessionToolFamily::requires_trusted_session(std::string_view name) const { return listed(kTrustedSessionIds, name); }

rt::Task<ToolOutput> SessionToolFamily::execute(std::string name, json arguments) const {
  if (!listed(kTrustedSessionIds, name) && name != kSessionList && name != kSessionRead)
    co_return unknown_family_tool("session", name);
  auto spawner = spawner_;
  auto scope = scope_;
  auto body = [spawner, scope, name, arguments]() -> rt::Task<ToolOutput> {
    const std::string agent = scope ? scope->agent_id : std::string();
    const std::string session = scope ? scope->session_id : std::string();
    if (name == kSpawnTopic) {
      auto team = session_team(scope, arguments);
      if (!team) throw Error("[INVALID_ARGUMENT] teamId is required");
      team::SpawnTopicRequest request;
      request.team_id = *team;
      auto target = optional_trimmed_string(arguments, "agentId");
      if (!target && !trim(agent).empty()) target = agent;
      if (!target) throw Error("[INVALID_ARGUMENT] agentId is required");
      request.agent_id = *target;
      request.title = required_string(arguments, "topicTitle");
      request.text = required_string(arguments, "prompt");
      request.file_scope = read_file_scope(arguments);
      request.origin_channel_id = optional_trimmed_string(arguments, "originChannelId");
      request.source_mail_id = optional_trimmed_string(arguments, "sourceMailId");
      request.reply_to_agent_id = optional_trimmed_string(arguments, "replyToAgentId");
      if (!session.empty()) request.parent_session_id = session;
      auto port = spawner();
      json r = co_await port->spawn_topic(std::move(request));
      const json& made = r.contains("session") ? r.at("session") : r;
      co_return ok(json{{"sessionId", made.value("sessionId", "")},
                        {"agentId", made.value("agentId", "")},
                        {"status", r.value("status", "")},
                        {"waitingOnLease", r.value("waitingOnLease", false)}});
    }
    if (name == kSessionList) {
      team::SessionListRequest request{session_team(scope, arguments), optional_trimmed_string(arguments, "agentId")};
      auto port = spawner();
      json r = co_await port->session_list(std::move(request));
      co_return ok(std::move(r));
    }
    if (name == kSessionRead) {
      team::SessionReadRequest request;
      request.session_id = required_string(arguments, "sessionId");
      request.team_id = session_team(scope, arguments);
      request.limit = read_session_limit(arguments);
      auto port = spawner();
      json r = co_await port->session_read(std::move(request));
      co_return ok(std::move(r));
    }
    if (name == kMessageSend) {
      team::SessionMessageRequest request;
      request.content = required_string(arguments, "message");
      request.session_id = optional_trimmed_string(arguments, "sessionId");
      request.agent_id = optional_trimmed_string(arguments, "agentId");
      if (!request.session_id && !request.agent_id) throw Error("[INVALID_ARGUMENT] sessionId or agentId is required");
      request.team_id = session_team(scope, arguments);
      if (!session.empty()) request.sender_session_id = session;
      auto port = spawner();
      json r = co_await port->session_message_send(std::move(request));
      co_return ok(std::move(r));
    }
    team::MailRequest mail = read_mail(name, arguments);
    mail.team_id = session_team(scope, arguments, false);
    if (!trim(agent).empty()) mail.from_agent_id = agent;
    mail.mail_id = "mail_" + uuid_v4_simple();
    auto port = spawner();
    json r = co_await port->send_mail(std::move(mail));
    co_return ok(std::move(r));
  };
  co_return co_await family_call(std::move(body));
}

// ---- connector family ----

json connector_summary(const team::TeamConnector& c, const ConnectorAgentCapabilities& capabilities) {
  json caps = json::array();
  for (auto cap : c.capabilities) caps.push_back(std::string(team::to_string(cap)));
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  if (c.enabled && c.has_capability(team::ConnectorCapability::Tools) && capabilities)
    std::tie(tools, skills) = capabilities(c.plugin_id);
  if (c.enabled && c.has_capability(team::ConnectorCapability::Reply))
    tools.emplace_back("@velquine.core:connector.attach_stream");
  return json{{"id", c.id},
              {"teamId", c.team_id},
              {"name", c.name},
              {"pluginId", c.plugin_id},
              {"identityId", c.identity_id ? json(*c.identity_id) : json(nullptr)},
              {"capabilities", std::move(caps)},
              {"enabled", c.enabled},
              {"ingressEnabled", c.ingress_enabled},
              {"agentTools", tools},
              {"agentSkills", skills},
              {"createdAtMs", c.created_at_ms},
              {"updatedAtMs", c.updated_at_ms}};
}

std::vector<ToolDefinition> ConnectorToolFamily::definitions() const {
  const json s = typed("string");
  return {
      {std::string(kConnectorList), "列出当前项目组挂载的连接器及智能体能力。助理可按项目组查询或列出全部。",
       object_schema({{"teamId", s}})},
      {std::string(kConnectorRead), "读取已挂载连接器的身份、能力和启用状态。",
       object_schema({{"teamId", s}, {"connectorId", s}}, {"connectorId"})},
      {std::string(kConnectorEvents), "读取已挂载连接器的近期审计事件。",
       object_schema({{"teamId", s}, {"connectorId", s}, {"limit", page_limit_schema()}}, {"connectorId"})},
      {std::string(kAttachStream), "将当前回合的实时输出投递到连接器的显式目标会话。使用已知的目标 ID。",
       object_schema({{"teamId", s}, {"connectorId", s}, {"target", described("外部目标会话 ID")}},
                     {"connectorId", "target"})},
  };
}

bool ConnectorToolFamily::requires_trusted_session(std::string_view name) const { return listed(kConnectorIds, name); }

rt::Task<ToolOutput> ConnectorToolFamily::execute(std::string name, json arguments) const {
  if (!listed(kConnectorIds, name)) co_return unknown_family_tool("connector", name);
  auto services = services_;
  auto scope = scope_;
  auto body = [services, scope, name, arguments]() -> rt::Task<ToolOutput> {
    auto records = services.records;
    const auto team = resolve_automation_team(scope, arguments).team_id;
    if (name == kConnectorList) {
      auto job = [records, team] { return team ? records->list_connectors(*team) : records->list_all_connectors(); };
      const auto connectors = co_await rt::spawn_blocking(std::move(job));
      json list = json::array();
      for (const auto& c : connectors) list.push_back(connector_summary(c, services.capabilities));
      co_return ok(json{{"teamId", team ? json(*team) : json(nullptr)},
                        {"connectors", std::move(list)},
                        {"total", connectors.size()}});
    }
    const std::string team_id = require_team_id(team);
    const std::string connector_id = required_string(arguments, "connectorId");
    auto fetch = [records, team_id, connector_id] { return records->get_connector(team_id, connector_id); };
    const auto connector = co_await rt::spawn_blocking(std::move(fetch));
    if (!connector) throw Error("[NOT_FOUND] connector '" + connector_id + "' does not exist");
    if (name == kConnectorRead)
      co_return ok(json{{"teamId", team_id}, {"connector", connector_summary(*connector, services.capabilities)}});
    if (name == kConnectorEvents) {
      const std::uint32_t limit = read_page_limit(arguments);
      auto job = [records, team_id, connector_id, limit] {
        return records->list_connector_events(team_id, connector_id, limit);
      };
      const auto events = co_await rt::spawn_blocking(std::move(job));
      co_return ok(json{{"teamId", team_id}, {"connectorId", connector_id}, {"events", team::write_connector_event_list(events)}});
    }
    if (!connector->enabled || !(*connector).has_capability(team::ConnectorCapability::Reply))
      throw Error("[FAILED_PRECONDITION] connector '" + connector_id + "' is disabled or lacks reply capability");
    const std::string target = required_string(arguments, "target");
    if (!services.stream) throw Error("[UNAVAILABLE] connector stream port is not wired");
    team::AttachStreamRequest request{connector_id, team_id, scope->session_id, scope->turn_id, json(target)};
    auto port = services.stream();
    json stream = co_await port->attach_turn_stream(std::move(request));
    co_return ok(json{{"teamId", team_id}, {"connectorId", connector_id}, {"target", target}, {"stream", std::move(stream)}});
  };
  co_return co_await family_call(std::move(body));
}

// ---- schedule family ----

std::vector<ToolDefinition> ScheduleToolFamily::definitions() const {
  const json s = typed("string");
  return {
      {std::string(kScheduleList), "列出项目组的定时任务。助理可按项目组查询或列出全部。", object_schema({{"teamId", s}})},
      {std::string(kScheduleUpsert), "创建或更新项目组的定时任务。",
       object_schema({{"teamId", s},
                      {"id", s},
                      {"name", s},
                      {"scheduleExpr", s},
                      {"timezone", s},
                      {"promptTemplate", s},
                      {"enabled", typed("boolean")}},
                     {"name", "scheduleExpr", "promptTemplate"})},
      {std::string(kScheduleRemove), "删除指定定时任务。",
       object_schema({{"teamId", s}, {"scheduleId", s}}, {"scheduleId"})},
      {std::string(kScheduleTrigger), "立即执行指定定时任务并返回执行记录。",
       object_schema({{"teamId", s}, {"scheduleId", s}}, {"scheduleId"})},
      {std::string(kScheduleRuns), "读取指定定时任务的近期执行记录。",
       object_schema({{"teamId", s}, {"scheduleId", s}, {"limit", page_limit_schema()}}, {"scheduleId"})},
  };
}

bool ScheduleToolFamily::requires_trusted_session(std::string_view name) const { return listed(kScheduleIds, name); }

rt::Task<ToolOutput> ScheduleToolFamily::execute(std::string name, json arguments) const {
  if (!listed(kScheduleIds, name)) co_return unknown_family_tool("schedule", name);
  auto records = records_;
  auto trigger = trigger_;
  auto scope = scope_;
  auto body = [records, trigger, scope, name, arguments]() -> rt::Task<ToolOutput> {
    const auto team = resolve_automation_team(scope, arguments).team_id;
    if (name == kScheduleList) {
      auto job = [records, team] { return team ? records->list_schedules(*team) : records->list_all_schedules(); };
      const auto schedules = co_await rt::spawn_blocking(std::move(job));
      co_return ok(json{{"teamId", team ? json(*team) : json(nullptr)},
                        {"schedules", team::write_team_schedule_list(schedules)}});
    }
    const std::string team_id = require_team_id(team);
    if (name == kScheduleUpsert) {
      ScheduleUpsertArgs args;
      try {
        args = vq::json::from_value<ScheduleUpsertArgs>(arguments);
      } catch (const std::exception& e) {
        throw Error(std::string("[INVALID_ARGUMENT] ") + e.what());
      }
      std::optional<team::TeamSchedule> existing;
      std::string id;
      if (args.id) {
        id = std::string(trim(*args.id));
        if (id.empty()) throw Error("[INVALID_ARGUMENT] id must not be empty");
        auto fetch = [records, team_id, id] { return records->get_schedule(team_id, id); };
        existing = co_await rt::spawn_blocking(std::move(fetch));
      } else {
        id = "sched_" + uuid_v4_simple();
      }
      team::TeamSchedule schedule;
      schedule.id = id;
      schedule.team_id = team_id;
      schedule.name = required_string(arguments, "name");
      schedule.schedule_expr = required_string(arguments, "scheduleExpr");
      schedule.timezone = args.timezone ? *args.timezone : existing ? existing->timezone : "UTC";
      schedule.enabled = args.enabled ? *args.enabled : existing ? existing->enabled : true;
      schedule.prompt_template = args.promptTemplate;
      const std::int64_t now = unix_ms();
      schedule.created_at_ms = existing ? existing->created_at_ms : now;
      schedule.updated_at_ms = now;
      if (existing) {
        schedule.last_run_status = existing->last_run_status;
        schedule.last_run_at_ms = existing->last_run_at_ms;
      }
      auto port = trigger();
      team::TeamSchedule prepared = co_await port->prepare_schedule(std::move(schedule), now);
      auto store = [records, prepared] { return records->upsert_schedule(prepared); };
      const team::TeamSchedule stored = co_await rt::spawn_blocking(std::move(store));
      co_return ok(json{{"schedule", team::write_team_schedule(stored)}});
    }
    const std::string schedule_id = required_string(arguments, "scheduleId");
    if (name == kScheduleRemove) {
      auto job = [records, team_id, schedule_id] { records->delete_schedule(team_id, schedule_id); };
      co_await rt::spawn_blocking(std::move(job));
      co_return ok(json{{"ok", true}});
    }
    if (name == kScheduleTrigger) {
      auto port = trigger();
      team::ScheduleRun run = co_await port->trigger_schedule(team_id, schedule_id);
      co_return ok(json{{"run", team::write_schedule_run(run)}});
    }
    const std::uint32_t limit = read_page_limit(arguments);
    auto job = [records, team_id, schedule_id, limit] { return records->list_schedule_runs(team_id, schedule_id, limit); };
    const auto runs = co_await rt::spawn_blocking(std::move(job));
    co_return ok(json{{"runs", team::write_schedule_run_list(runs)}});
  };
  co_return co_await family_call(std::move(body));
}

}  // namespace vq::tool
