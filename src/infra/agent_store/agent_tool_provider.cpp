#include "infra/agent_store/agent_tool_provider.hpp"

#include "common/error.hpp"
#include "domain/agent/agent_json.hpp"
#include "domain/agent/agent_memory.hpp"
#include "domain/agent/capability_ref.hpp"
#include "domain/tool/agent_self_tools.hpp"
#include "common/util/unicode.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "infra/agent_store/avatar.hpp"
#include "infra/agent_store_tool_adapter.hpp"

#include <algorithm>
#include <array>

namespace vq::agent_store {

using nlohmann::json;
namespace mem = vq::agent_memory;

namespace {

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
  if (name == kAgentProfileReadTool || name == "@velquine/core/agent.profile.read") return 1;
  if (name == kAgentProfileUpdateTool || name == "@velquine/core/agent.profile.update") return 2;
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

std::vector<ToolDefinition> AgentStoreToolProvider::definitions() {
  std::vector<ToolDefinition> defs = inner_->definitions();
  std::vector<std::string> skill_ids;
  for (const auto& s : build_skill_catalogue(options_.skills_root)) skill_ids.push_back(s.id);
  append_agent_self_tool_definitions(defs, agent_id_, skill_ids);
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

std::unique_ptr<ToolTextStream> AgentStoreToolProvider::call(std::string_view tool_name, const json& arguments,
                                                             const ToolCallContext& context) {
  auto own = [&](std::string_view id, const json& args) { return ToolOutput{std::nullopt, execute(id, args, context), true}; };
  auto wrapped = [&](std::string_view id, const json& args) { return inner_->call(id, args, context); };
  return agent_store_call(tool_name, arguments, own, wrapped);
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
  auto other = other_core_id_form(id);
  if (other && has(*other)) return other;
  return std::nullopt;
}

}  // namespace

AgentProfile update_agent_profile(const AgentToolProviderOptions& options, const std::string& agent,
                                  const json& patch, const std::vector<ToolDefinition>& defs,
                                  const std::optional<std::filesystem::path>& tool_workspace) {
  AgentProfile current = read_agent_profile(options.agents_root, agent, defs, options.skills_root);
  if (!patch.is_object()) fail("INVALID_ARGUMENT", "expected object");
  for (const auto& [key, value] : patch.items()) {
    if (std::find(kUpdateKeys.begin(), kUpdateKeys.end(), key) == kUpdateKeys.end())
      fail("INVALID_ARGUMENT", "unsupported field: " + key);
  }
  if (auto r = patch.find("reason"); r != patch.end() && !r->is_string())
    fail("INVALID_ARGUMENT", "reason must be a string");
  std::vector<std::string> skill_ids, tool_names;
  for (const auto& s : build_skill_catalogue(options.skills_root)) skill_ids.push_back(s.id);
  for (const auto& d : defs) tool_names.push_back(d.name);

  json merged = agent_profile_to_value(current);
  for (const auto& [key, value] : patch.items()) {
    if (key == "agentId" || key == "reason") continue;
    if (key == "skills" || key == "tools") {
      const auto ids = read_agent_json([&] { return vq::json::from_value<std::vector<std::string>>(value); });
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
  if (auto a = patch.find("avatar"); a != patch.end()) {
    AvatarRequest req{a->get<std::string>(), tool_workspace, options.shared_asset_dirs,
                      options.agents_root / agent / "workspace"};
    merged["avatar"] = resolve_avatar(req);
  }
  AgentProfile next = read_agent_profile_value(merged);
  return save_agent_profile(options.agents_root, next, defs, options.skills_root);
}

json AgentStoreToolProvider::run_profile_tool(bool update, const json& args, const ToolCallContext& context) {
  const std::string agent(vq::trim(*agent_id_));
  const json* given = nullptr;
  if (args.is_object())
    if (auto it = args.find("agentId"); it != args.end()) given = &*it;
  if (!given || !given->is_string() || given->get<std::string>() != agent)
    fail("PERMISSION_DENIED", "agentId must identify the current session agent");
  auto defs = definitions();
  if (update) return {{"agent", agent_profile_to_value(update_agent_profile(options_, agent, args, defs, context.tool_workspace))}};
  AgentProfile current = read_agent_profile(options_.agents_root, agent, defs, options_.skills_root);
  if (!args.is_object()) fail("INVALID_ARGUMENT", "expected object");
  for (const auto& [key, value] : args.items()) {
    if (key != "agentId") fail("INVALID_ARGUMENT", "unsupported field: " + key);
  }
  return {{"agent", agent_profile_to_value(current)}};
}

}  // namespace vq::agent_store
