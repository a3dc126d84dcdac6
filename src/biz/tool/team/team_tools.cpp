#include "biz/tool/team/team_tools.hpp"

#include <algorithm>
#include <array>

#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/tool/approval_gate.hpp"
#include "domain/tool/team_checks.hpp"
#include "biz/team/team_service.hpp"
#include "infra/file_team_member_store/file_team_member_store.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

constexpr std::string_view kList = "@velquine.core:team.list";
constexpr std::string_view kGet = "@velquine.core:team.get";
constexpr std::string_view kCreate = "@velquine.core:team.create";
constexpr std::string_view kUpdate = "@velquine.core:team.update";
constexpr std::string_view kCopy = "@velquine.core:team.copy";
constexpr std::string_view kDelete = "@velquine.core:team.delete";
constexpr std::string_view kMemberList = "@velquine.core:team.member.list";
constexpr std::string_view kMemberAdd = "@velquine.core:team.member.add";
constexpr std::string_view kMemberRemove = "@velquine.core:team.member.remove";
constexpr std::string_view kMemberUpdate = "@velquine.core:team.member.update";
constexpr std::string_view kSetLead = "@velquine.core:team.member.set_lead";

constexpr std::array<std::string_view, 11> kManagementIds = {kList,      kGet,         kCreate,       kUpdate,
                                                             kCopy,      kDelete,      kMemberList,   kMemberAdd,
                                                             kMemberRemove, kMemberUpdate, kSetLead};
constexpr std::array<std::string_view, 3> kMemberIds = {kMemberList, kMemberAdd, kMemberRemove};


class FileMemberService final : public TeamMemberService {
 public:
  explicit FileMemberService(std::filesystem::path data_dir) : store_(std::move(data_dir)) {}
  json roster(const std::string& team_id, const std::string& agent_id) override {
    return team::write_team_roster(store_.team_roster(team_id, agent_id));
  }
  json add_member(const std::string& team_id, const std::optional<std::string>& requester, const std::string& agent_id,
                  const std::optional<std::string>& title, const std::optional<std::string>& description) override {
    AddTeamMemberRequest req;
    req.agent_id = agent_id;
    req.title = title;
    req.description = description;
    req.actor_id = requester;
    req.lead_only = true;
    const auto added = store_.add_team_member(team_id, req);
    return team::write_member_added(!added.already_member, added.already_member, added.member);
  }
  json remove_member(const std::string& team_id, const std::optional<std::string>& requester,
                     const std::optional<std::string>& member_id, const std::optional<std::string>& agent_id) override {
    RemoveTeamMemberRequest req;
    req.member_id = member_id;
    req.agent_id = agent_id;
    req.actor_id = requester;
    req.lead_only = true;
    const auto removed = store_.remove_team_member(team_id, req);
    return team::write_member_removed(removed.removed, removed.team_id, removed.member_id, removed.agent_id);
  }

 private:
  FileTeamMemberStore store_;
};

std::optional<std::string> trimmed_member(const json& value, std::string_view key) {
  return optional_trimmed_string(value, key);
}

// Runs a blocking team-file operation off the runtime's threads.
template <class F>
rt::Task<json> blocking(F job) {
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

std::shared_ptr<TeamMemberService> file_team_member_service(std::filesystem::path data_dir) {
  return std::make_shared<FileMemberService>(std::move(data_dir));
}

// ---- team management ----

std::vector<ToolDefinition> TeamManagementFamily::definitions() const {
  const json team_id{{"teamId", typed("string")}};
  auto with = [&](json extra) {
    json props = team_id;
    props.update(extra);
    return props;
  };
  return {
      {std::string(kList), "列出所有项目组（仅 Assistant 全局管理上下文可用）", object_schema(nullptr)},
      {std::string(kGet), "读取指定项目组详情", object_schema(team_id, {"teamId"})},
      {std::string(kCreate), "创建项目组",
       object_schema({{"title", typed("string")}, {"description", typed("string")}}, {"title"})},
      {std::string(kUpdate), "更新项目组元数据",
       object_schema(with({{"title", typed("string")},
                           {"description", typed("string")},
                           {"enabled", typed("boolean")},
                           {"sortOrder", typed("integer")}}),
                     {"teamId"})},
      {std::string(kCopy), "复制项目组", object_schema(with({{"title", typed("string")}}), {"teamId"})},
      {std::string(kDelete), "删除项目组；执行前必须经过用户审批", object_schema(team_id, {"teamId"})},
      {std::string(kMemberList), "列出指定项目组成员", object_schema(team_id, {"teamId"})},
      {std::string(kMemberAdd), "添加项目组成员",
       object_schema(with({{"agentId", typed("string")},
                           {"title", typed("string")},
                           {"description", typed("string")},
                           {"position", typed("object")}}),
                     {"teamId", "agentId"})},
      {std::string(kMemberRemove), "移除项目组成员",
       object_schema(with({{"memberId", typed("string")}, {"agentId", typed("string")}}), {"teamId"})},
      {std::string(kMemberUpdate), "更新成员岗位、描述或智能体绑定",
       object_schema(with({{"memberId", typed("string")},
                           {"agentId", typed("string")},
                           {"title", typed("string")},
                           {"description", typed("string")},
                           {"position", typed("object")}}),
                     {"teamId", "memberId"})},
      {std::string(kSetLead), "设置项目组主理人",
       object_schema(with({{"memberId", typed("string")}}), {"teamId", "memberId"})},
  };
}

bool TeamManagementFamily::requires_trusted_session(std::string_view name) const {
  return std::find(kManagementIds.begin(), kManagementIds.end(), name) != kManagementIds.end();
}

namespace {

rt::Task<ToolOutput> delete_team(TeamManagementServices services, ToolCallContext context, json arguments) {
  std::string team_id;
  try {
    team_id = require_team_scope_id(arguments);
  } catch (const Error& e) {
    co_return tool_output_error(e.what(), json::object());
  }
  const json details{{"teamId", team_id}};
  ApprovalRequest request;
  request.session_id = context.session_id.value_or("");
  request.turn_id = context.turn_id.value_or("");
  request.call_id = context.call_id.value_or("team-delete-" + team_id);
  request.tool_name = std::string(kDelete);
  request.arguments_json = arguments.dump();
  request.reason = "确认删除项目组 " + team_id + " 的配置、目标与协作记录（不会删除本地共享目录文件与智能体成员档案）";
  request.project_id = context.project_id;
  request.goal_id = context.goal_id;
  request.item_id = context.work_item_id;
  request.target = json{{"kind", "team"}, {"teamId", team_id}};
  if (!services.approvals)
    co_return tool_output_error("[APPROVAL_REQUIRED] team deletion requires an approval gate", details);
  std::optional<std::string> failure;
  ApprovalOutcome outcome = ApprovalOutcome::rejected;
  try {
    auto reviewing = services.approvals->review(std::move(request));
    outcome = co_await std::move(reviewing);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) co_return tool_output_error(*failure, details);
  if (outcome != ApprovalOutcome::approved)
    co_return tool_output_error("[APPROVAL_DENIED] user denied deleting team", details);
  json result;
  try {
    auto removing = services.teams->remove_project_group(team_id);
    result = co_await std::move(removing);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) co_return tool_output_error(*failure, details);
  publish_team_event(services.events.get(), "team.deleted", team_id, result);
  co_return ToolOutput{std::nullopt, std::move(result), true};
}

}  // namespace

rt::Task<ToolOutput> TeamManagementFamily::execute(std::string name, json arguments) const {
  if (!context_)
    co_return tool_output_error("[UNAUTHENTICATED] team management requires a trusted session", json::object());
  if (!context_->project_id || trim(*context_->project_id) != kAssistantProjectId)
    co_return tool_output_error("[PERMISSION_DENIED] global team management is available only in Assistant context",
                                json::object());
  if (name == kDelete) co_return co_await delete_team(services_, *context_, std::move(arguments));
  if (!requires_trusted_session(name)) co_return unknown_family_tool("team management", name);
  auto services = services_;
  auto body = [services, name, arguments]() -> rt::Task<ToolOutput> {
    auto teams = services.teams;
    std::optional<std::string> event;
    std::optional<std::string> event_team;
    json result;
    if (name == kList) {
      auto job = [teams] { return teams->list_teams(); };
      result = co_await blocking(std::move(job));
    } else if (name == kCreate) {
      auto title = optional_trimmed_string(arguments, "title");
      if (!title) throw Error("[INVALID_ARGUMENT] title is required");
      auto description = optional_trimmed_string(arguments, "description");
      auto job = [teams, t = *title, description] { return teams->create_team(t, description); };
      result = co_await blocking(std::move(job));
      event = "team.created";
    } else {
      const std::string team_id = require_team_scope_id(arguments);
      event_team = team_id;
      if (name == kGet) {
        auto job = [teams, team_id] { return teams->get_team(team_id); };
        result = co_await blocking(std::move(job));
      } else if (name == kUpdate) {
        auto job = [teams, team_id, arguments] { return teams->update_team(team_id, arguments); };
        result = co_await blocking(std::move(job));
        event = "team.updated";
      } else if (name == kCopy) {
        auto title = optional_trimmed_string(arguments, "title");
        auto job = [teams, team_id, title] { return teams->copy_team(team_id, title); };
        result = co_await blocking(std::move(job));
        event = "team.created";
        event_team.reset();
      } else if (name == kMemberList) {
        auto job = [teams, team_id] { return teams->team_roster(team_id); };
        result = co_await blocking(std::move(job));
      } else if (name == kMemberAdd || name == kMemberRemove) {
        const bool add = name == kMemberAdd;
        auto job = [teams, team_id, arguments, add] {
          return add ? teams->add_team_member(team_id, arguments) : teams->remove_team_member(team_id, arguments);
        };
        result = co_await blocking(std::move(job));
        event = "team.member.updated";
      } else {
        auto member = optional_trimmed_string(arguments, "memberId");
        if (!member) throw Error("[INVALID_ARGUMENT] memberId is required");
        const bool lead = name == kSetLead;
        auto job = [teams, team_id, member = *member, arguments, lead] {
          return lead ? teams->set_team_lead(team_id, member) : teams->update_team_member(team_id, member, arguments);
        };
        result = co_await blocking(std::move(job));
        event = "team.member.updated";
      }
    }
    if (event) {
      if (*event == "team.created") {
        event_team = trimmed_member(result, "id");
        if (!event_team) event_team = trimmed_member(result, "teamId");
      }
      publish_team_event(services.events.get(), *event, event_team, result);
    }
    co_return ToolOutput{std::nullopt, std::move(result), true};
  };
  co_return co_await family_call(std::move(body));
}

// ---- team members ----

std::vector<ToolDefinition> TeamMemberFamily::definitions() const {
  const json team_id = described("可选：项目组 teamId，缺省用可信上下文");
  return {
      {std::string(kMemberList), "查看项目组成员（编制/岗位）：返回成员 ID、智能体 ID、岗位名称与描述，并标出主理人。",
       object_schema({{"teamId", team_id}})},
      {std::string(kMemberAdd), "添加项目组成员（给项目组挂人）：只有主理人可以添加；同一智能体重复添加返回已有成员。",
       object_schema({{"teamId", team_id},
                      {"agentId", described("要挂入项目组的智能体 ID")},
                      {"title", described("岗位名称，如 前端工程师")},
                      {"description", described("岗位职责描述")}},
                     {"agentId"})},
      {std::string(kMemberRemove), "移出项目组成员：按 memberId 或 agentId 移出，主理人不能被移出；只有主理人可以移人。",
       object_schema({{"teamId", team_id},
                      {"memberId", described("成员 ID（mbr_ 前缀）")},
                      {"agentId", described("智能体 ID；memberId 缺省时按它定位")}})},
  };
}

bool TeamMemberFamily::requires_trusted_session(std::string_view name) const {
  return std::find(kMemberIds.begin(), kMemberIds.end(), name) != kMemberIds.end();
}

rt::Task<ToolOutput> TeamMemberFamily::execute(std::string name, json arguments) const {
  if (!requires_trusted_session(name)) co_return unknown_family_tool("team member", name);
  auto members = members_;
  auto context = context_;
  auto body = [members, context, name, arguments]() -> rt::Task<ToolOutput> {
    if (!context) throw Error("[FAILED_PRECONDITION] team member tools require an execution context");
    const std::string team_id(context->team_id ? trim(*context->team_id) : std::string_view{});
    if (team_id.empty()) throw Error("[FAILED_PRECONDITION] trusted teamId is required for team member tools");
    if (auto asked = optional_trimmed_string(arguments, "teamId"); asked && *asked != team_id)
      throw Error("[PERMISSION_DENIED] cross-team member access is forbidden");
    const auto require_agent = [&] {
      std::string agent(context->agent_id ? trim(*context->agent_id) : std::string_view{});
      if (agent.empty()) throw Error("[FAILED_PRECONDITION] trusted agentId is required for team member tools");
      return agent;
    };
    json result;
    if (name == kMemberList) {
      const std::string agent = require_agent();
      auto job = [members, team_id, agent] { return members->roster(team_id, agent); };
      result = co_await blocking(std::move(job));
    } else if (name == kMemberAdd) {
      auto agent_id = optional_trimmed_string(arguments, "agentId");
      if (!agent_id) throw Error("[INVALID_ARGUMENT] agentId is required");
      const std::string requester = require_agent();
      auto title = optional_trimmed_string(arguments, "title");
      auto description = optional_trimmed_string(arguments, "description");
      auto job = [members, team_id, requester, a = *agent_id, title, description] {
        return members->add_member(team_id, requester, a, title, description);
      };
      result = co_await blocking(std::move(job));
    } else {
      auto member_id = optional_trimmed_string(arguments, "memberId");
      auto agent_id = optional_trimmed_string(arguments, "agentId");
      if (!member_id && !agent_id) throw Error("[INVALID_ARGUMENT] memberId or agentId is required");
      const std::string requester = require_agent();
      auto job = [members, team_id, requester, member_id, agent_id] {
        return members->remove_member(team_id, requester, member_id, agent_id);
      };
      result = co_await blocking(std::move(job));
    }
    co_return ToolOutput{std::nullopt, std::move(result), true};
  };
  co_return co_await family_call(std::move(body));
}

}  // namespace vq::tool
