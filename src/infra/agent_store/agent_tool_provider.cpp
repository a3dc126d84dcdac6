#include "infra/agent_store/agent_tool_provider.hpp"

#include "common/error.hpp"
#include "domain/agent/agent_memory.hpp"
#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "infra/agent_store/avatar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace vq::agent_store {

using nlohmann::json;
namespace mem = vq::agent_memory;

namespace {

constexpr std::string_view kProfileRead = "@velquine.core:agent.profile.read";
constexpr std::string_view kProfileUpdate = "@velquine.core:agent.profile.update";
constexpr std::string_view kMemoryRead = "@velquine.core:agent.memory.read";
constexpr std::string_view kMemoryWrite = "@velquine.core:agent.memory.write";
constexpr std::string_view kMemoryRecall = "@velquine.core:agent.memory.recall";

constexpr std::string_view kTaskCategoryDescription =
    "可选：任务分类（如 视频与分镜制作、Vu接口开发、代码与门禁、排期协同）";

json tier_property(std::string_view description) {
  return {{"type", "string"}, {"enum", {"episodic", "semantic", "procedural"}}, {"description", description}};
}

json object_schema(json properties, std::optional<json> required = std::nullopt) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (required) s["required"] = std::move(*required);
  return s;
}

json string_property(std::string_view description) { return {{"type", "string"}, {"description", description}}; }

enum MemoryAction { kRead, kWrite, kRecall, kList, kGet, kSave, kUpdate, kDelete };

struct MemoryToolName {
  std::string_view action_name;
  MemoryAction action;
  bool bare_form;  // also called without the package prefix
  std::initializer_list<std::string_view> keys;
};

const std::array<MemoryToolName, 8> kMemoryTools = {{
    {"read", kRead, true, {"id", "tier", "query"}},
    {"write", kWrite, true, {"id", "tier", "content", "delete", "taskCategory", "contributionScore", "keySteps"}},
    {"recall", kRecall, true, {"taskCategory", "query", "tier", "limit"}},
    {"list", kList, false, {"tier", "query"}},
    {"get", kGet, false, {"id"}},
    {"save", kSave, false, {"tier", "id", "content"}},
    {"update", kUpdate, false, {"id", "tier", "content"}},
    {"delete", kDelete, false, {"id"}},
}};

const MemoryToolName* find_memory_tool(std::string_view name) {
  for (const auto& t : kMemoryTools) {
    std::string action = "agent.memory." + std::string(t.action_name);
    if (name == "@velquine.core:" + action || name == "@velquine/core/" + action || (t.bare_form && name == action))
      return &t;
  }
  return nullptr;
}

// 0: not a profile tool, 1: read, 2: update.
int profile_tool(std::string_view name) {
  if (name == kProfileRead || name == "@velquine/core/agent.profile.read") return 1;
  if (name == kProfileUpdate || name == "@velquine/core/agent.profile.update") return 2;
  return 0;
}

std::optional<std::string> optional_text(const json& args, const char* key, const char* message_key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (!it->is_string()) fail("INVALID_ARGUMENT", std::string("memory ") + message_key + " must be a string");
  return it->get<std::string>();
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = vq::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

json items_json(const std::vector<AgentMemory>& items) {
  json a = json::array();
  for (const auto& m : items) a.push_back(agent_memory_to_value(m));
  return a;
}

}  // namespace

AgentStoreToolProvider::AgentStoreToolProvider(std::shared_ptr<ToolProvider> inner, AgentToolProviderOptions options,
                                               std::optional<std::string> agent_id)
    : inner_(inner ? std::move(inner) : std::make_shared<EmptyToolProvider>()),
      options_(std::move(options)),
      agent_id_(std::move(agent_id)) {}

std::shared_ptr<AgentStoreToolProvider> AgentStoreToolProvider::bind_agent(std::optional<std::string> agent_id) const {
  return std::make_shared<AgentStoreToolProvider>(inner_, options_, std::move(agent_id));
}

std::vector<ToolDef> AgentStoreToolProvider::definitions() {
  std::vector<ToolDef> defs = inner_->definitions();
  auto skills = build_skill_catalogue(options_.skills_root);

  json agent_id_property = {
      {"type", "string"},
      {"description", agent_id_ ? "当前会话智能体自身 ID，必须传 \"" + *agent_id_ + "\""
                                : std::string("当前会话智能体自身 ID，必须传入当前会话智能体 ID")}};

  defs.push_back({std::string(kProfileRead),
                  "读取自己的持久化本体配置与真实技能/工具引用；必须显式传入当前会话智能体自身 agentId。",
                  object_schema({{"agentId", agent_id_property}}, json::array({"agentId"}))});
  defs.push_back({std::string(kMemoryRead),
                  "读取当前智能体的独立记忆。传入 id 时读取单条记忆详情；未传 id 时按可选 "
                  "tier（episodic/semantic/procedural）与 query 关键词查询记忆列表。",
                  object_schema({{"id", string_property("可选：按记忆 ID 精确读取单条记忆")},
                                 {"tier", tier_property("可选：按记忆层级过滤列表")},
                                 {"query", string_property("可选：按关键词过滤记忆内容或 ID")}})});
  defs.push_back(
      {std::string(kMemoryWrite),
       "写入、更新或删除当前智能体的独立记忆。传入 delete=true 与 id 时删除该记忆；传入 id 与 content（及可选 "
       "tier）时更新已有记忆；仅传入 tier 与 content 时新增记忆。支持传入 taskCategory、contributionScore 与 keySteps "
       "进行结构化演化。",
       object_schema({{"id", string_property("记忆 ID（更新或删除时必填；新增时可选）")},
                      {"tier", tier_property("记忆层级（新增时必填；更新时可选迁移层级）")},
                      {"content", string_property("记忆内容（新增或更新时必填）")},
                      {"delete", {{"type", "boolean"}, {"description", "设为 true 时按 id 删除该条记忆"}}},
                      {"taskCategory", string_property(kTaskCategoryDescription)},
                      {"contributionScore",
                       {{"type", "number"},
                        {"minimum", 0.0},
                        {"maximum", 1.0},
                        {"description", "可选：综合贡献度（0.0 ~ 1.0）"}}},
                      {"keySteps",
                       {{"type", "array"}, {"items", {{"type", "object"}}}, {"description", "可选：关键步骤贡献度列表"}}}})});
  defs.push_back(
      {std::string(kMemoryRecall),
       "按任务分类（taskCategory）与目标关键词从当前智能体记忆库中执行 JITRL "
       "贡献度排序召回（按对结果的贡献度从高到低返回关键步骤与经验，并自动累加召回次数）。在开始执行任务前调用。",
       object_schema({{"taskCategory", string_property(kTaskCategoryDescription)},
                      {"query", string_property("可选：任务目标或检索关键词")},
                      {"tier", tier_property("可选：限定记忆层级")},
                      {"limit",
                       {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"description", "返回最大条数，默认 8"}}}})});

  json skill_enum = json::array();
  for (const auto& s : skills) skill_enum.push_back(s.id);
  std::set<std::string> tool_names;
  for (const auto& d : defs) tool_names.insert(d.name);
  tool_names.insert(std::string(kProfileUpdate));
  json tool_enum = json::array();
  for (const auto& n : tool_names) tool_enum.push_back(n);

  defs.push_back(
      {std::string(kProfileUpdate),
       "更新自己的本体配置，未提供字段保留原值；必须显式传入当前会话智能体自身 "
       "agentId；name须2–4字纯中文；systemPrompt仅刻画智能体人物底色与长期擅长志向追求（不写具体项目组职位职责或工作方式"
       "）；skills与tools只能引用真实已安装技能ID与已注册工具ID。模型与榜样不可修改。",
       object_schema(
           {{"agentId", agent_id_property},
            {"reason", {{"type", "string"}}},
            {"skills", {{"type", "array"}, {"items", {{"type", "string"}, {"enum", skill_enum}}}}},
            {"tools", {{"type", "array"}, {"items", {{"type", "string"}, {"enum", tool_enum}}}}},
            {"avatar",
             string_property("HTTPS图片URL，或当前工具工作目录内的PNG/JPEG/WebP相对路径（不超过20MiB）。"
                             "生成自己的头像后必须调用此字段并用agent.profile.read核对；仅交付图片不是更换头像。")}},
           json::array({"agentId"}))});
  return defs;
}

json AgentStoreToolProvider::execute(std::string_view tool_name, const json& arguments, const ToolCallContext& context) {
  const MemoryToolName* memory_tool = find_memory_tool(tool_name);
  int profile = profile_tool(tool_name);
  if (!memory_tool && !profile) return inner_->execute(tool_name, arguments, context);
  if (!agent_id_ || vq::trim(*agent_id_).empty())
    fail("PERMISSION_DENIED", "agent self-profile/memory tools require an agent-bound session");
  if (profile) return run_profile_tool(profile == 2, arguments, context);
  return run_memory_tool(static_cast<int>(memory_tool - kMemoryTools.data()), arguments);
}

json AgentStoreToolProvider::run_memory_tool(int index, const json& args) {
  const MemoryToolName& tool = kMemoryTools[static_cast<std::size_t>(index)];
  const std::string agent(vq::trim(*agent_id_));
  const auto& root = options_.agents_root;
  if (!args.is_object()) fail("INVALID_ARGUMENT", "expected memory arguments object");
  for (const auto& [key, value] : args.items()) {
    if (std::find(tool.keys.begin(), tool.keys.end(), key) == tool.keys.end())
      fail("INVALID_ARGUMENT", "unsupported memory field");
  }
  const auto del = args.find("delete");
  if (del != args.end() && !del->is_boolean()) fail("INVALID_ARGUMENT", "memory delete must be a boolean");
  const auto id = trimmed_or_none(optional_text(args, "id", "id"));
  const auto tier = optional_text(args, "tier", "tier");
  const auto query = optional_text(args, "query", "query");
  const bool deleting = tool.action == kDelete || (tool.action == kWrite && del != args.end() && del->get<bool>());

  auto require_id = [&]() -> const std::string& {
    if (!id) fail("INVALID_ARGUMENT", "memory id is required");
    return *id;
  };
  auto require_tier = [&]() -> const std::string& {
    if (!tier) fail("INVALID_ARGUMENT", "memory tier is required");
    return *tier;
  };

  switch (tool.action) {
    case kRead:
      if (id) return {{"item", agent_memory_to_value(mem::get_memory(root, agent, *id))}};
      return {{"items", items_json(mem::search_memories(root, agent, tier, query))}};
    case kList: return {{"items", items_json(mem::search_memories(root, agent, tier, query))}};
    case kGet: return {{"item", agent_memory_to_value(mem::get_memory(root, agent, require_id()))}};
    case kRecall: break;
    default: break;
  }
  if (deleting) {
    const std::string& mid = require_id();
    if (!mem::delete_memory(root, agent, mid)) fail("NOT_FOUND", "memory '" + mid + "' not found");
    return {{"deleted", true}, {"id", mid}};
  }
  if (tool.action != kRecall) {
    auto content = args.find("content");
    if (content == args.end() || !content->is_string()) fail("INVALID_ARGUMENT", "memory content is required");
    const std::string text = content->get<std::string>();
    if (tool.action == kUpdate)
      return {{"item", agent_memory_to_value(mem::update_memory(root, agent, require_id(), tier, text))}};
    if (tool.action == kSave)
      return {{"item", agent_memory_to_value(mem::save_memory(root, agent, require_tier(), id, text))}};
    // write
    const auto category = optional_text(args, "taskCategory", "taskCategory");
    if (args.contains("taskCategory") || args.contains("keySteps")) {
      AgentMemory m;
      double score = 0.5;
      if (auto cs = args.find("contributionScore"); cs != args.end() && cs->is_number()) score = cs->get<double>();
      if (auto ks = args.find("keySteps"); ks != args.end()) {
        if (!ks->is_array()) fail("INVALID_ARGUMENT", "keySteps must be an array");
        try {
          for (const auto& e : *ks) m.key_steps.push_back(read_memory_step(e));
        } catch (const Error& e) {
          fail("INVALID_ARGUMENT", std::string("invalid keySteps: ") + e.what());
        }
      }
      m.id = id.value_or("");
      m.tier = tier.value_or("procedural");
      m.content = std::string(vq::trim(text));
      m.task_category = category ? std::string(vq::trim(*category)) : std::string();
      m.contribution_score = score;
      return {{"item", agent_memory_to_value(mem::upsert_structured_memory(root, agent, m))}};
    }
    if (id) return {{"item", agent_memory_to_value(mem::update_memory(root, agent, *id, tier, text))}};
    return {{"item", agent_memory_to_value(mem::save_memory(root, agent, require_tier(), std::nullopt, text))}};
  }

  // recall
  auto lowered = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    auto t = trimmed_or_none(v);
    if (!t) return std::nullopt;
    return vq::to_lower(*t);
  };
  const auto category = lowered(optional_text(args, "taskCategory", "taskCategory"));
  const auto terms = lowered(query);
  std::uint64_t limit = 8;
  if (auto l = args.find("limit"); l != args.end()) {
    if (!l->is_number()) fail("INVALID_ARGUMENT", "memory limit must be an integer");
    if (l->is_number_unsigned()) limit = l->get<std::uint64_t>();
    else if (l->is_number_integer() && l->get<std::int64_t>() >= 0) limit = static_cast<std::uint64_t>(l->get<std::int64_t>());
  }
  limit = std::max<std::uint64_t>(1, std::min<std::uint64_t>(limit, 20));
  if (tier && !is_memory_tier(*tier)) fail("INVALID_ARGUMENT", "invalid memory tier: " + *tier);

  auto all = mem::list_memories(root, agent);
  if (tier) std::erase_if(all, [&](const auto& m) { return m.tier != *tier; });
  if (all.empty()) return {{"items", json::array()}, {"count", 0}};
  struct Ranked {
    AgentMemory memory;
    double score;
  };
  std::vector<Ranked> ranked;
  for (auto& m : all) {
    auto match = mem::score_memory_for_recall(m, category, terms);
    if (category && terms && match.category <= 0 && match.query <= 0) continue;
    ranked.push_back({std::move(m), match.score});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (ranked.size() > limit) ranked.resize(limit);
  std::vector<AgentMemory> picked;
  for (auto& r : ranked) picked.push_back(std::move(r.memory));
  const std::int64_t now = mem::record_recall(root, agent, picked);
  for (auto& m : picked) {
    ++m.recall_count;
    m.last_recalled_at_ms = now;
  }
  return {{"items", items_json(picked)}, {"count", picked.size()}};
}

namespace {

constexpr std::array<std::string_view, 12> kUpdateKeys = {"agentId", "reason", "name", "signature",
                                                          "description", "personality", "tone", "systemPrompt",
                                                          "desiredWork", "skills", "tools", "avatar"};

// Keeps an id that is known as written or in its other prefix form; the form found is kept.
std::optional<std::string> known_form(const std::string& id, const std::vector<std::string>& known) {
  auto has = [&](const std::string& s) { return std::find(known.begin(), known.end(), s) != known.end(); };
  if (has(id)) return id;
  static constexpr std::string_view kSlash = "@velquine/core/", kColon = "@velquine.core:";
  std::string other;
  if (id.rfind(kSlash, 0) == 0) other = std::string(kColon) + id.substr(kSlash.size());
  else if (id.rfind(kColon, 0) == 0) other = std::string(kSlash) + id.substr(kColon.size());
  if (!other.empty() && has(other)) return other;
  return std::nullopt;
}

}  // namespace

json AgentStoreToolProvider::run_profile_tool(bool update, const json& args, const ToolCallContext& context) {
  const std::string agent(vq::trim(*agent_id_));
  const json* given = nullptr;
  if (args.is_object())
    if (auto it = args.find("agentId"); it != args.end()) given = &*it;
  if (!given || !given->is_string() || given->get<std::string>() != agent)
    fail("PERMISSION_DENIED", "agentId must identify the current session agent");
  auto defs = definitions();
  AgentProfile current = read_agent_profile(options_.agents_root, agent, defs, options_.skills_root);
  if (!args.is_object()) fail("INVALID_ARGUMENT", "expected object");
  for (const auto& [key, value] : args.items()) {
    bool allowed = update ? std::find(kUpdateKeys.begin(), kUpdateKeys.end(), key) != kUpdateKeys.end()
                          : key == "agentId";
    if (!allowed) fail("INVALID_ARGUMENT", "unsupported field: " + key);
  }
  if (!update) return {{"agent", agent_profile_to_value(current)}};

  if (auto r = args.find("reason"); r != args.end() && !r->is_string())
    fail("INVALID_ARGUMENT", "reason must be a string");
  std::vector<std::string> skill_ids, tool_names;
  for (const auto& s : build_skill_catalogue(options_.skills_root)) skill_ids.push_back(s.id);
  for (const auto& d : defs) tool_names.push_back(d.name);

  json merged = agent_profile_to_value(current);
  for (const auto& [key, value] : args.items()) {
    if (key == "agentId" || key == "reason") continue;
    if (key == "skills" || key == "tools") {
      std::vector<std::string> ids;
      try {
        ids = vq::json::from_value<std::vector<std::string>>(value);
      } catch (const vq::json::Error& e) {
        throw Error(e.what());
      }
      const auto& known = key == "skills" ? skill_ids : tool_names;
      json checked = json::array();
      for (const auto& id : ids) {
        auto form = known_form(id, known);
        if (!form) fail("INVALID_ARGUMENT", "unknown " + key + " ID: " + id);
        checked.push_back(*form);
      }
      merged[key] = std::move(checked);
      continue;
    }
    if (!value.is_string()) fail("INVALID_ARGUMENT", key + " must be a string");
    merged[key] = value;
  }
  if (auto a = args.find("avatar"); a != args.end()) {
    AvatarRequest req{a->get<std::string>(), context.tool_workspace, options_.shared_asset_dirs,
                      options_.agents_root / agent / "workspace"};
    merged["avatar"] = resolve_avatar(req);
  }
  AgentProfile next = read_agent_profile_value(merged);
  AgentProfile stored = save_agent_profile(options_.agents_root, next, defs, options_.skills_root);
  return {{"agent", agent_profile_to_value(stored)}};
}

}  // namespace vq::agent_store
