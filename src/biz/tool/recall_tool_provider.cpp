#include "biz/tool/recall_tool_provider.hpp"

#include <algorithm>
#include <array>

#include "biz/tool/tool_invoke.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "common/util/words.hpp"
#include "domain/tool/tool_args.hpp"

namespace vq::tool {

namespace {

using njson = nlohmann::json;

constexpr std::array<std::string_view, 31> kCoreCatalog = {
    "@velquine.core:agent.memory.read", "@velquine.core:agent.memory.recall", "@velquine.core:agent.memory.write",
    "@velquine.core:agent.profile.read", "@velquine.core:agent.profile.update", "@velquine.core:agent.send_mail",
    "@velquine.core:ask",               "@velquine.core:connector.attach_stream", "@velquine.core:connector.read",
    "@velquine.core:file.grep",         "@velquine.core:file.hash_patch",      "@velquine.core:file.hash_read",
    "@velquine.core:file.list",         "@velquine.core:file.write",           "@velquine.core:goal.create",
    "@velquine.core:goal.get",          "@velquine.core:goal.list",            "@velquine.core:goal.plan.submit",
    "@velquine.core:goal.task.mutate",  "@velquine.core:http.search",          "@velquine.core:knowledge.read",
    "@velquine.core:knowledge.upsert",  "@velquine.core:openui.read",          "@velquine.core:session.spawn_topic",
    "@velquine.core:shell.run",         "@velquine.core:skill.read",           "@velquine.core:task.list",
    "@velquine.core:task.read",         "@velquine.core:task.wait",            "@velquine.core:tool.invoke",
    "@velquine.core:tool.search"};

const std::array<std::string_view, 9> kTeamKeywords = {"team", "member", "project", "group", "成员",
                                                       "项目组", "编制", "岗位", "挂人"};

std::string search_prefix() { return "invalid arguments for " + std::string(kToolSearchId) + ": "; }

// tool.search's arguments: the shared reader's record, with a limit that must not be negative.
// Throws vq::Error "invalid arguments for @velquine.core:tool.search: ...".
SearchArgs search_arguments(const njson& arguments) {
  SearchArgs args;
  try {
    args = read_search_args(arguments);
  } catch (const vq::json::Error& e) {
    throw Error(search_prefix() + e.what());
  }
  if (args.limit && *args.limit < 0) throw Error(search_prefix() + "limit must be an unsigned integer");
  return args;
}

std::string normalized_package(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::string out = to_lower(t);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

std::string package_of(const std::string& id) {
  const auto colon = id.find(':');
  return colon == std::string::npos ? id : id.substr(0, colon);
}

// The query's white-space-separated words of at least two bytes.
std::vector<std::string> words_of(const std::string& q) {
  std::vector<std::string> words;
  for (const std::string_view w : split_white_space(q))
    if (w.size() >= 2) words.emplace_back(w);
  return words;
}

bool has_team_keywords(std::string_view id) {
  return id == "@velquine.core:team.member.list" || id == "@velquine.core:team.member.add" ||
         id == "@velquine.core:team.member.remove";
}

// The match score of one definition (lower is better); none when it does not match.
std::optional<int> score_of(const ToolDefinition& d, const std::string& q, const SearchArgs& args) {
  if (q.empty() && !args.includeCore && is_core_catalog_tool(d.name)) return std::nullopt;
  if (args.packageId && !trim(*args.packageId).empty()) {
    const std::string want = normalized_package(*args.packageId);
    const std::string have = normalized_package(package_of(d.name));
    if (have != want && !(have.size() > want.size() && have.ends_with("." + want))) return std::nullopt;
  }
  if (q.empty()) return 3;
  const std::string n = to_lower(d.name);
  const auto cut = n.find_last_of(":.");
  const std::string a = cut == std::string::npos ? n : n.substr(cut + 1);
  const std::string desc = to_lower(d.description);
  if (n == q || a == q) return 0;
  if (n.find(q) != std::string::npos || a.find(q) != std::string::npos) return 1;
  if (desc.find(q) != std::string::npos) return 2;
  const auto words = words_of(q);
  for (const auto& w : words)
    if (desc.find(w) != std::string::npos) return 2;
  if (has_team_keywords(d.name)) {
    for (auto k : kTeamKeywords)
      for (const auto& w : words)
        if (std::string_view(k).find(w) != std::string_view::npos || w.find(k) != std::string::npos) return 2;
  }
  return std::nullopt;
}

}  // namespace

bool is_core_catalog_tool(std::string_view tool_id) {
  return std::binary_search(kCoreCatalog.begin(), kCoreCatalog.end(), tool_id);
}

std::vector<ToolDefinition> sort_dedup_definitions(std::vector<ToolDefinition> definitions) {
  std::stable_sort(definitions.begin(), definitions.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
  definitions.erase(std::unique(definitions.begin(), definitions.end(),
                                [](const ToolDefinition& a, const ToolDefinition& b) { return a.name == b.name; }),
                    definitions.end());
  return definitions;
}

ToolDefinition tool_search_definition() {
  njson properties = {
      {"query",
       {{"type", "string"}, {"description", "按工具名、操作名、功能描述关键词检索；缺省或空字符串列出所有长尾工具摘要"}}},
      {"packageId", {{"type", "string"}, {"description", "按包名过滤，例如 core 或 @mossfarl.vu"}}},
      {"includeCore", {{"type", "boolean"}, {"default", false}, {"description", "是否同时包含已常驻顶层的核心工具"}}},
      {"includeUnavailable",
       {{"type", "boolean"},
        {"default", false},
        {"description", "是否包含当前空间未配置或已禁用的工具（附带 available=false 与 unavailableReason），默认仅返回可用工具"}}},
      {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 12}}}};
  return ToolDefinition{std::string(kToolSearchId),
                        "检索当前会话已授权的长尾工具完整 JSON Schema；结果只出现在 tool_result，不改变顶层工具目录。"
                        "下一步请调用 tool.invoke 执行返回的规范工具 ID。",
                        njson{{"type", "object"}, {"additionalProperties", false}, {"properties", properties}}};
}

ToolDefinition tool_invoke_definition() {
  njson properties = {
      {"toolName",
       {{"type", "string"},
        {"description",
         "Canonical tool ID returned by @velquine.core:tool.search (e.g. @velquine.core:image.generate)."}}},
      {"arguments", {{"type", "object"}, {"description", "JSON object matching the target tool's parametersSchema."}}}};
  return ToolDefinition{std::string(kToolInvokeId),
                        "代理执行当前会话已授权的任意工具。先用 tool.search 获取目标工具的完整 parametersSchema，再传入匹配的 arguments。",
                        njson{{"type", "object"},
                              {"additionalProperties", false},
                              {"required", njson::array({"toolName"})},
                              {"properties", properties}}};
}

njson search_tool_definitions(const std::vector<ToolDefinition>& definitions, const SearchArgs& args,
                              const ToolExclusionMap* exclusions) {
  // Full lower-casing on both sides: a model searching "übersetzt" finds "Übersetzt Texte".
  const std::string q = to_lower(trim(args.query.value_or("")));
  const std::size_t limit =
      args.limit ? static_cast<std::size_t>(std::clamp<std::int64_t>(*args.limit, 1, 50)) : std::size_t{12};
  std::vector<std::pair<int, const ToolDefinition*>> matches;
  std::size_t deferred = 0;
  for (const auto& d : definitions) {
    if (!is_core_catalog_tool(d.name)) ++deferred;
    if (auto score = score_of(d, q, args)) matches.emplace_back(*score, &d);
  }
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
  });
  njson tools = njson::array();
  for (std::size_t i = 0; i < matches.size() && i < limit; ++i) {
    const ToolDefinition& d = *matches[i].second;
    njson entry = {{"name", d.name},
                   {"packageId", package_of(d.name)},
                   {"isCoreBootstrap", is_core_catalog_tool(d.name)},
                   {"description", d.description},
                   {"parametersSchema", d.parametersSchema},
                   {"invokeCall", invoke_call_template(d)}};
    if (exclusions) {
      auto it = exclusions->find(d.name);
      entry["available"] = it == exclusions->end();
      if (it != exclusions->end()) entry["unavailableReason"] = it->second;
    }
    tools.push_back(std::move(entry));
  }
  return njson{{"tools", std::move(tools)}, {"totalMatched", matches.size()}, {"totalDeferredTools", deferred}};
}

RecallToolProvider::RecallToolProvider(std::shared_ptr<const CoreToolRegistry> inner,
                                       std::shared_ptr<const ToolPolicySources> sources)
    : inner_(std::move(inner)), sources_(std::move(sources)) {}

std::vector<ToolDefinition> RecallToolProvider::definitions() const {
  const auto listed = core_tool_definitions(*inner_);
  return offered_definitions(listed, withheld_names(listed, read_offer_policy()));
}


OfferPolicyReading RecallToolProvider::read_offer_policy() const {
  return OfferPolicyReading{read_call_policy_settings(*inner_), read_tool_policy(sources_)};
}

std::set<std::string, std::less<>> RecallToolProvider::withheld_names(const std::vector<ToolDefinition>& listed,
                                                                      const OfferPolicyReading& reading) {
  // Switched off by the registry's own policy first, then hidden by the recall policy among
  // the rest (as the registry's own definitions() and then the policy filter would).
  auto withheld = policy_disabled_names(reading.call_settings, listed);
  std::vector<std::string_view> rest;
  rest.reserve(listed.size());
  for (const auto& d : listed)
    if (!withheld.contains(d.name)) rest.push_back(d.name);
  for (auto& [name, reason] : apply_tool_policy(reading.recall, rest)) withheld.insert(name);
  return withheld;
}

std::vector<ToolDefinition> RecallToolProvider::offered_definitions(
    const std::vector<ToolDefinition>& listed, const std::set<std::string, std::less<>>& withheld) {
  std::vector<ToolDefinition> offered;
  offered.reserve(kCoreCatalog.size());
  for (const auto& d : listed)
    if (is_core_catalog_tool(d.name) && !withheld.contains(d.name)) offered.push_back(d);
  offered.push_back(tool_search_definition());
  offered.push_back(tool_invoke_definition());
  return sort_dedup_definitions(std::move(offered));
}

std::vector<ToolDefinition> RecallToolProvider::definitions_named(const std::vector<std::string>& names) const {
  auto all = filter_definitions_by_policy(sources_, inner_->definitions());
  std::erase_if(all, [&](const ToolDefinition& d) { return std::find(names.begin(), names.end(), d.name) == names.end(); });
  return sort_dedup_definitions(std::move(all));
}

rt::Task<ToolOutput> RecallToolProvider::execute(std::string name, njson arguments) const {
  auto self = shared_from_this();
  const auto meta = resolve_meta_name(name);
  if (meta == kToolSearchId) {
    const SearchArgs args = search_arguments(arguments);
    // The policy reads the settings and provider files: off the runtime threads.
    auto search = [self, args] {
      const auto all = self->inner_->definitions();
      if (args.includeUnavailable) {
        const auto excluded = apply_tool_policy(self->sources_, all);
        return search_tool_definitions(all, args, &excluded);
      }
      return search_tool_definitions(filter_definitions_by_policy(self->sources_, all), args, nullptr);
    };
    njson found = co_await rt::spawn_blocking(std::move(search));
    co_return ToolOutput{std::nullopt, std::move(found), true};
  }
  if (meta == kToolInvokeId) {
    // The session's every tool, those the space switched off included: a switched-off target is
    // "unavailable in this space", not "not found".
    const auto all = core_tool_definitions(*inner_);
    auto authorise = [self] { return filter_definitions_by_policy(self->sources_, self->inner_->definitions()); };
    const auto authorised = co_await rt::spawn_blocking(std::move(authorise));
    auto plan = plan_tool_invoke(arguments, all, authorised);
    if (auto* refused = std::get_if<ToolOutput>(&plan)) co_return std::move(*refused);
    auto& target = std::get<InvokeTarget>(plan);
    co_return co_await inner_->execute(std::move(target.tool_id), std::move(target.arguments));
  }
  const auto all = inner_->definitions();
  std::string resolved = resolve_authorized_tool(all, name).value_or(tool_alias_table(name));
  co_return co_await inner_->execute(std::move(resolved), std::move(arguments));
}

std::shared_ptr<const RecallToolProvider> RecallToolProvider::bind(ToolCallContext context) const {
  return std::make_shared<const RecallToolProvider>(inner_->bind(std::move(context)), sources_);
}

bool RecallToolProvider::requires_trusted_session(std::string_view name) const {
  if (resolve_meta_name(name) == kToolInvokeId) return true;
  return inner_->requires_trusted_session(name);
}

}  // namespace vq::tool
