#include "biz/tool/team/knowledge_tools.hpp"

#include "common/error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include <functional>

#include "domain/team/knowledge_rules.hpp"
#include "domain/tool/team_checks.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

constexpr std::string_view kRead = "@velquine.core:knowledge.read";
constexpr std::string_view kUpsert = "@velquine.core:knowledge.upsert";

std::optional<team::KnowledgeKind> read_kind(const json& args) {
  auto text = optional_trimmed_string(args, "kind");
  if (!text) return std::nullopt;
  if (*text == "sop") return team::KnowledgeKind::Sop;
  if (*text == "charter") return team::KnowledgeKind::Charter;
  if (*text == "reference") return team::KnowledgeKind::Reference;
  throw Error("[INVALID_ARGUMENT] invalid knowledge kind '" + *text + "', expected sop|charter|reference");
}

std::optional<team::KnowledgeLoadMode> read_load_mode(const json& args) {
  auto text = optional_trimmed_string(args, "loadMode");
  if (!text) return std::nullopt;
  if (*text == "always") return team::KnowledgeLoadMode::Always;
  if (*text == "on_demand") return team::KnowledgeLoadMode::OnDemand;
  throw Error("[INVALID_ARGUMENT] invalid knowledge loadMode '" + *text + "', expected always|on_demand");
}

std::optional<std::vector<std::string>> read_tags(const json& args) {
  if (!args.is_object() || !args.contains("tags") || args.at("tags").is_null()) return std::nullopt;
  const json& v = args.at("tags");
  if (!v.is_array()) throw Error("[INVALID_ARGUMENT] tags must be an array of strings");
  std::vector<std::string> tags;
  for (const auto& t : v) {
    if (!t.is_string()) throw Error("[INVALID_ARGUMENT] tags items must be strings");
    tags.push_back(t.get<std::string>());
  }
  return tags;
}

std::string knowledge_team(const std::optional<ToolCallContext>& context, const json& args) {
  if (!context) throw Error("[FAILED_PRECONDITION] team knowledge tools require an execution context");
  const std::string team(context->team_id ? trim(*context->team_id) : std::string_view{});
  if (team.empty()) throw Error("[FAILED_PRECONDITION] trusted teamId is required for team knowledge tools");
  if (auto asked = optional_trimmed_string(args, "teamId"); asked && *asked != team)
    throw Error("[PERMISSION_DENIED] cross-team knowledge access is forbidden");
  return team;
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> read_optional_string(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error("[INVALID_ARGUMENT] " + std::string(key) + " must be a string");
  return it->get<std::string>();
}

std::optional<std::uint32_t> read_optional_count(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  if (it->is_number()) throw Error("[INVALID_ARGUMENT] " + std::string(key) + " must be a positive integer");
  throw Error("[INVALID_ARGUMENT] " + std::string(key) + " must be an integer");
}

team::NewKnowledgeDoc read_knowledge_create(const json& args) {
  team::NewKnowledgeDoc doc;
  doc.kind = read_kind(args).value_or(team::KnowledgeKind::Sop);
  doc.load_mode = read_load_mode(args);
  doc.tags = read_tags(args).value_or(std::vector<std::string>{});
  doc.change_summary = optional_trimmed_string(args, "changeSummary");
  auto title = read_optional_string(args, "title");
  if (!title) throw Error("[INVALID_ARGUMENT] title is required");
  auto content = read_optional_string(args, "contentMd");
  if (!content) throw Error("[INVALID_ARGUMENT] contentMd is required");
  doc.title = *title;
  doc.content_md = *content;
  doc.trigger_summary = read_optional_string(args, "triggerSummary").value_or("");
  doc.role_scope = optional_trimmed_string(args, "roleScope");
  doc.origin = team::KnowledgeOrigin::AgentAuthored;
  return doc;
}

team::KnowledgeDocChange read_knowledge_change(const json& args, const std::string& doc_id) {
  team::KnowledgeDocChange change;
  change.kind = read_kind(args);
  change.load_mode = read_load_mode(args);
  change.tags = read_tags(args);
  change.change_summary = optional_trimmed_string(args, "changeSummary");
  team::validate_knowledge_doc_id(doc_id);
  if (args.is_object() && args.contains("roleScope")) {
    const json& v = args.at("roleScope");
    if (v.is_null()) {
      change.role_scope.mode = team::RoleScopeChange::Mode::Clear;
    } else if (v.is_string()) {
      auto scope = trimmed(v.get<std::string>());
      change.role_scope.mode = scope ? team::RoleScopeChange::Mode::Set : team::RoleScopeChange::Mode::Clear;
      change.role_scope.value = scope.value_or("");
    } else {
      throw Error("[INVALID_ARGUMENT] roleScope must be a string or null");
    }
  }
  change.title = read_optional_string(args, "title");
  change.trigger_summary = read_optional_string(args, "triggerSummary");
  change.content_md = read_optional_string(args, "contentMd");
  change.expected_version = read_optional_count(args, "expectedVersion");
  change.origin = team::KnowledgeOrigin::AgentAuthored;
  return change;
}

std::vector<ToolDefinition> KnowledgeToolFamily::definitions() const {
  const json team_id{{"type", "string"}, {"description", "可选：项目组 teamId，缺省使用可信上下文"}};
  const json kinds = json::array({"sop", "charter", "reference"});
  return {
      {std::string(kRead),
       "读取当前项目组知识库（SOP / 总则 / 参考资料）。传入 docId 时返回完整正文（可指定 version）并累计命中；省略 docId 时返回当前项目组活跃条目目录。",
       object_schema({{"teamId", team_id},
                      {"docId", {{"type", "string"}, {"description", "知识条目 ID（know_ 前缀）；省略则列出目录"}}},
                      {"version", {{"type", "integer"}, {"minimum", 1}, {"description", "可选：读取指定历史版本号"}}},
                      {"kind", {{"type", "string"}, {"enum", kinds}, {"description", "可选：按分类筛选目录"}}},
                      {"query", {{"type", "string"}, {"description", "可选：按关键词筛选目录"}}}})},
      {std::string(kUpsert),
       "向当前项目组知识库创建或更新可复用条目（SOP / 总则 / 参考资料）。省略 docId 创建新条目，传入 docId 则生成新版本。只读规划回合禁止调用。",
       object_schema(
           {{"teamId", team_id},
            {"docId", {{"type", "string"}, {"description", "可选：更新已有条目时传入 docId"}}},
            {"kind", {{"type", "string"}, {"enum", kinds}, {"description", "条目类型，默认 sop"}}},
            {"loadMode",
             {{"type", "string"},
              {"enum", {"always", "on_demand"}},
              {"description", "加载策略：charter 默认 always，sop/reference 默认 on_demand"}}},
            {"title", {{"type", "string"}, {"description", "条目标题（新建时必填，≤ 120 字符）"}}},
            {"triggerSummary", {{"type", "string"}, {"description", "适用场景与触发条件摘要（按需 SOP 必填，≤ 300 字符）"}}},
            {"roleScope", {{"type", {"string", "null"}}, {"description", "可选：限定适用岗位，空表示全组适用"}}},
            {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "可选：检索标签（最多 16 个）"}}},
            {"contentMd", {{"type", "string"}, {"description", "Markdown 正文（新建时必填，≤ 64 KiB，不含 BOM）"}}},
            {"changeSummary", {{"type", "string"}, {"description", "可选：本次新建或升版的变更说明"}}},
            {"expectedVersion",
             {{"type", "integer"}, {"minimum", 1}, {"description", "可选：更新时的乐观锁版本号"}}}})},
  };
}

bool KnowledgeToolFamily::requires_trusted_session(std::string_view name) const {
  return name == kRead || name == kUpsert;
}

rt::Task<ToolOutput> KnowledgeToolFamily::execute(std::string name, json arguments) const {
  if (name != kRead && name != kUpsert) co_return unknown_family_tool("team knowledge", name);
  auto store = store_;
  auto events = events_;
  auto context = context_;
  auto body = [store, events, context, name, arguments]() -> rt::Task<ToolOutput> {
    const std::string team = knowledge_team(context, arguments);
    auto doc_id = optional_trimmed_string(arguments, "docId");
    if (name == kRead) {
      if (doc_id) {
        const std::string doc = *doc_id;
        team::validate_knowledge_doc_id(doc);
        const auto version = read_optional_count(arguments, "version");
        if (version && *version == 0) throw Error("[INVALID_ARGUMENT] version must be >= 1");
        auto job = [store, team, doc, version]() -> json {
          json value;
          if (version) {
            auto found = store->get_version(team, doc, *version);
            if (!found)
              throw Error("[NOT_FOUND] knowledge doc '" + doc + "' version " + std::to_string(*version) +
                          " not found in team '" + team + "'");
            value = team::write_knowledge_version(*found);
          } else {
            auto found = store->get_doc(team, doc);
            if (!found) throw Error("[NOT_FOUND] knowledge doc '" + doc + "' not found in team '" + team + "'");
            value = team::write_knowledge_document(*found);
          }
          try {
            store->record_hits(team, {doc}, unix_ms());
          } catch (const std::exception&) {
            // a lost hit count never fails the read
          }
          return value;
        };
        json value = co_await rt::spawn_blocking(std::move(job));
        co_return ToolOutput{std::nullopt, std::move(value), true};
      }
      const auto kind = read_kind(arguments);
      const auto query = optional_trimmed_string(arguments, "query");
      team::KnowledgeDocFilter filter;
      filter.kind = kind;
      filter.query = query;
      auto job = [store, team, filter] { return store->list_docs(team, filter); };
      const auto docs = co_await rt::spawn_blocking(std::move(job));
      co_return ToolOutput{std::nullopt,
                           json{{"teamId", team}, {"count", docs.size()}, {"docs", team::write_knowledge_document_list(docs)}},
                           true};
    }
    const auto actor = context->agent_id ? trimmed(context->agent_id) : std::nullopt;
    const auto goal = context->goal_id ? trimmed(context->goal_id) : std::nullopt;
    std::function<team::KnowledgeDocument()> job;
    if (doc_id) {
      const std::string doc = *doc_id;
      team::KnowledgeDocChange change = read_knowledge_change(arguments, doc);
      change.actor_id = actor;
      change.source_goal_id = goal;
      job = [store, team, doc, change] { return store->update_doc(team, doc, change); };
    } else {
      team::NewKnowledgeDoc create = read_knowledge_create(arguments);
      create.actor_id = actor;
      create.source_goal_id = goal;
      job = [store, team, create] { return store->create_doc(team, create); };
    }
    const team::KnowledgeDocument saved = co_await rt::spawn_blocking(std::move(job));
    json origin;
    team::write_knowledge_origin(origin, "origin", saved.last_origin);
    publish_project_changed(events.get(), "team.knowledge.updated",
                            json{{"teamId", team},
                                 {"projectId", team},
                                 {"docId", saved.doc_id},
                                 {"version", saved.current_version},
                                 {"origin", origin["origin"]}});
    co_return ToolOutput{std::nullopt, team::write_knowledge_document(saved), true};
  };
  co_return co_await family_call(std::move(body));
}

}  // namespace vq::tool
