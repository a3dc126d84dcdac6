// The turn's system prompt: fixed section order, traces and the memory block.
#include "biz/chat/system_prompt.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

#include "biz/chat/turn_message.hpp"
#include "biz/model/prompts.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "common/util/unique_list.hpp"

namespace vq::chat {

namespace {

using model::PromptKind;

constexpr std::string_view kTarget = "velquined_biz::chat_runtime::turn";
constexpr std::string_view kShellTool = "@velquine.core:shell.run";
constexpr std::string_view kToolInvoke = "@velquine.core:tool.invoke";
constexpr std::array<std::string_view, 3> kGoalTools = {"@velquine.core:goal.create", "@velquine.core:goal.plan.submit",
                                                        "@velquine.core:goal.task.mutate"};

struct PromptBuilder {
  std::string text;
  std::vector<PromptSectionTrace> sections;
  std::vector<PromptSkipTrace> skipped;
  std::uint64_t chars = 0;
  std::optional<std::filesystem::path> prompts_dir;
};

std::string section_id(PromptKind kind) { return std::string(model::prompt_section_name(kind).value_or("")); }

PromptSource source_of(const model::LoadedPrompt& p) {
  return p.overridden ? PromptSource::Override : PromptSource::Embedded;
}

void push_prompt_section(PromptBuilder& b, std::string id, PromptLayer layer, PromptSource source,
                         std::string_view text) {
  const std::string_view trimmed = vq::trim(text);
  if (trimmed.empty()) return;
  if (!b.text.empty()) {
    b.text += "\n\n";
    b.chars += 2;
  }
  b.text += trimmed;
  const std::uint64_t n = vq::char_count(trimmed);
  b.chars += n;
  b.sections.push_back(PromptSectionTrace{std::move(id), layer, source, n, estimate_text_tokens(trimmed)});
}

void add_prompt_section(PromptBuilder& b, PromptKind kind, PromptLayer layer) {
  const auto loaded = model::load_prompt_override(b.prompts_dir, kind);
  push_prompt_section(b, section_id(kind), layer, source_of(loaded), loaded.text);
}

void add_prompt_section_if(PromptBuilder& b, PromptKind kind, bool condition) {
  if (condition) {
    add_prompt_section(b, kind, PromptLayer::CapabilityGated);
  } else {
    b.skipped.push_back(PromptSkipTrace{section_id(kind), "tool_unavailable"});
  }
}

void add_rendered_prompt_section(PromptBuilder& b, PromptKind kind, PromptLayer layer,
                                 std::span<const model::PromptPair> pairs) {
  const auto rendered = model::render_prompt_template(b.prompts_dir, kind, pairs);
  push_prompt_section(b, section_id(kind), layer, source_of(rendered), rendered.text);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string persona_text(PromptBuilder& b, const AgentProfile& profile) {
  std::string text;
  if (profile.system_prompt && !profile.system_prompt->empty()) {
    text = *profile.system_prompt;
  } else {
    const std::array<model::PromptPair, 1> pairs{model::PromptPair{"likeness", profile.likeness}};
    text = model::render_prompt_template(b.prompts_dir, PromptKind::AgentDefaultPersona, pairs).text;
    if (!profile.role_model_refs.empty()) {
      text += "\n人物刻画榜样：";
      for (std::size_t i = 0; i < profile.role_model_refs.size(); ++i) {
        if (i) text += "；";
        text += profile.role_model_refs[i].name + "：" + profile.role_model_refs[i].description;
      }
      text += "。";
    }
  }
  replace_all(text, "read_task", "@velquine.core:goal.list");
  replace_all(text, "write_task", "@velquine.core:goal.task.mutate");
  return text;
}

std::string bindings_text(const AgentProfile& profile, const std::vector<ToolDefinition>& tools) {
  std::string text;
  if (!profile.skill_refs.empty()) {
    text += "已绑定技能引用：";
    for (std::size_t i = 0; i < profile.skill_refs.size(); ++i) {
      if (i) text += "、";
      text += "`" + profile.skill_refs[i].id + "`（" + profile.skill_refs[i].name + "）";
    }
    text +=
        "。需要查看技能规程时调用 `@velquine.core:skill.read`，id 传对应技能 ID；不要递归搜索用户目录或全盘搜索技能目录。\n";
  }
  std::unordered_set<std::string_view> referenced;
  for (const AgentCapabilityRef& r : profile.tool_refs) referenced.insert(r.id);
  UniqueList<std::string_view> bound_names;
  for (const auto& def : tools)
    if (referenced.contains(def.name)) bound_names.add(def.name);
  const std::vector<std::string_view>& bound = bound_names.items();
  if (!bound.empty()) {
    text += "已绑定工具引用：";
    for (std::size_t i = 0; i < bound.size(); ++i) {
      if (i) text += "、";
      text += "`";
      text += bound[i];
      text += "`";
    }
    text += "。\n";
  }
  if (!profile.role_model_refs.empty()) {
    text += "已绑定榜样资源引用：";
    for (std::size_t i = 0; i < profile.role_model_refs.size(); ++i) {
      const auto& r = profile.role_model_refs[i];
      if (i) text += "；";
      text += "`" + r.id + "`（" + r.name + "）：" + r.description;
    }
    text += "。";
  }
  return text;
}

int tier_rank(std::string_view tier) {
  if (tier == "episodic") return 0;
  if (tier == "semantic") return 1;
  if (tier == "procedural") return 2;
  return 3;
}

std::string memory_block(const std::vector<AgentMemory>& memories) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kGroups = {{
      {"episodic", "### 情景记忆（近期经历与关键交互）\n- "},
      {"semantic", "### 语义记忆（持久认知与事实归纳）\n- "},
      {"procedural", "### 程序性记忆（方法、流程与习惯）\n- "},
  }};
  std::vector<std::string> groups;
  for (const auto& [tier, heading] : kGroups) {
    std::string group;
    for (const auto& m : memories) {
      if (m.tier != tier) continue;
      group += group.empty() ? std::string(heading) : std::string("\n- ");
      group += m.content;
    }
    if (!group.empty()) groups.push_back(std::move(group));
  }
  std::string block = "\n\n## 智能体独立记忆\n";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i) block += "\n\n";
    block += groups[i];
  }
  return block;
}

void log_assembly(const PromptBuilder& b, const SystemPromptInput& in, std::uint64_t static_prefix) {
  const auto overrides = std::count_if(b.sections.begin(), b.sections.end(),
                                       [](const PromptSectionTrace& t) { return t.source == PromptSource::Override; });
  const std::string summary = summarize_prompt_sections(b.sections);
  log::info(kTarget, "system prompt assembled",
            {{"event", "prompt_assembled"},
             {"session_id", in.session_id},
             {"static_prefix_chars", static_prefix},
             {"total_chars", b.chars},
             {"total_estimated_tokens", estimate_text_tokens(b.text)},
             {"section_count", b.sections.size()},
             {"skipped_count", b.skipped.size()},
             {"override_count", static_cast<std::uint64_t>(overrides)},
             {"sections", summary}});
  if (!log::enabled(log::Level::debug, kTarget)) return;
  std::string sections;
  for (const auto& t : b.sections) {
    if (!sections.empty()) sections += ", ";
    sections += "{id=" + t.id + " layer=" + std::string(prompt_layer_display_name(t.layer)) +
                " source=" + std::string(prompt_source_display_name(t.source)) + " chars=" + std::to_string(t.chars) +
                " estimated_tokens=" + std::to_string(t.estimated_tokens) + "}";
  }
  std::string skipped;
  for (const auto& s : b.skipped) {
    if (!skipped.empty()) skipped += ", ";
    skipped += "{id=" + s.id + " reason=" + s.reason + "}";
  }
  log::debug(kTarget, "system prompt assembly detail",
             {{"event", "prompt_assembled_detail"},
              {"session_id", in.session_id},
              {"sections", sections},
              {"skipped", skipped}});
}

}  // namespace

std::string_view prompt_layer_display_name(PromptLayer layer) noexcept {
  switch (layer) {
    case PromptLayer::StaticGlobal: return "StaticGlobal";
    case PromptLayer::CapabilityGated: return "CapabilityGated";
    case PromptLayer::AgentIdentity: return "AgentIdentity";
    case PromptLayer::WorkspaceAndTeam: return "WorkspaceAndTeam";
    case PromptLayer::TurnPhase: return "TurnPhase";
  }
  return "";
}

std::string_view prompt_layer_short_name(PromptLayer layer) noexcept {
  switch (layer) {
    case PromptLayer::StaticGlobal: return "static_global";
    case PromptLayer::CapabilityGated: return "capability_gated";
    case PromptLayer::AgentIdentity: return "agent_identity";
    case PromptLayer::WorkspaceAndTeam: return "workspace_and_team";
    case PromptLayer::TurnPhase: return "turn_phase";
  }
  return "";
}

std::string_view prompt_source_display_name(PromptSource source) noexcept {
  switch (source) {
    case PromptSource::Embedded: return "Embedded";
    case PromptSource::Override: return "Override";
    case PromptSource::Dynamic: return "Dynamic";
  }
  return "";
}

std::string_view prompt_source_short_name(PromptSource source) noexcept {
  switch (source) {
    case PromptSource::Embedded: return "embedded";
    case PromptSource::Override: return "override";
    case PromptSource::Dynamic: return "dynamic";
  }
  return "";
}

std::string summarize_prompt_sections(const std::vector<PromptSectionTrace>& traces) {
  std::string out;
  for (const auto& t : traces) {
    if (!out.empty()) out += ", ";
    out += t.id + "[" + std::string(prompt_layer_short_name(t.layer)) + ":" +
           std::string(prompt_source_short_name(t.source)) + "]=" + std::to_string(t.estimated_tokens);
  }
  return out;
}

SystemPrompt build_system_prompt(const SystemPromptInput& in) {
  PromptBuilder b;
  b.prompts_dir = in.prompts_dir ? *in.prompts_dir : model::resolve_prompts_dir();

  add_prompt_section(b, PromptKind::OutputAndCitation, PromptLayer::StaticGlobal);
  add_prompt_section(b, PromptKind::ToolProtocol, PromptLayer::StaticGlobal);
  const std::uint64_t static_prefix = b.chars;

  static const std::vector<ToolDefinition> kNoTools;
  const auto& tools = in.tools ? *in.tools : kNoTools;
  const auto has = [&](std::string_view name) {
    return std::any_of(tools.begin(), tools.end(), [&](const ToolDefinition& d) { return d.name == name; });
  };
  const bool has_goal = std::any_of(kGoalTools.begin(), kGoalTools.end(), has);
  const std::string_view team = in.team_context ? vq::trim(*in.team_context) : std::string_view();
  const bool has_team = !team.empty();

  add_prompt_section_if(b, PromptKind::ShellAndExec, has(kShellTool));
  add_prompt_section_if(b, PromptKind::MediaRecall, has(kToolInvoke));
  add_prompt_section_if(b, has_team ? PromptKind::TeamLedger : PromptKind::SessionChecklist, has_goal);

  if (const AgentProfile* profile = in.agent_profile) {
    push_prompt_section(b, "agent/persona", PromptLayer::AgentIdentity, PromptSource::Dynamic,
                        persona_text(b, *profile));
    const std::array<model::PromptPair, 1> id_pair{model::PromptPair{"agent_id", profile->id}};
    add_rendered_prompt_section(b, PromptKind::AgentSelfManagement, PromptLayer::AgentIdentity, id_pair);
    push_prompt_section(b, "agent/bindings", PromptLayer::AgentIdentity, PromptSource::Dynamic,
                        bindings_text(*profile, tools));
  }

  const std::string root = in.tool_workspace.string();
  const std::array<model::PromptPair, 1> root_pair{model::PromptPair{"execution_root", root}};
  add_rendered_prompt_section(b, PromptKind::ExecutionRoot, PromptLayer::WorkspaceAndTeam, root_pair);
  if (in.shared_asset_root) {
    const std::array<model::PromptPair, 1> pair{model::PromptPair{"shared_asset_root", *in.shared_asset_root}};
    add_rendered_prompt_section(b, PromptKind::SharedAssetRoot, PromptLayer::WorkspaceAndTeam, pair);
  }
  if (has_team) {
    push_prompt_section(b, "team/extra_context", PromptLayer::WorkspaceAndTeam, PromptSource::Dynamic,
                        "【当前项目组与岗位上下文】\n" + std::string(team));
  }

  log_assembly(b, in, static_prefix);

  SystemPrompt out;
  out.static_prefix_chars = static_prefix;
  if (in.memory_agent_id && in.memory_store) {
    try {
      out.memories = in.memory_store->list_memories(*in.memory_agent_id);
    } catch (const std::exception&) {
      // Memories are a courtesy to the model; the turn goes on without them.
      out.memories.clear();
    }
    std::stable_sort(out.memories.begin(), out.memories.end(), [](const AgentMemory& a, const AgentMemory& c) {
      const int ra = tier_rank(a.tier), rc = tier_rank(c.tier);
      return ra != rc ? ra < rc : a.id < c.id;
    });
  }
  out.system_prompt = b.text;
  if (!out.memories.empty()) out.system_prompt += memory_block(out.memories);
  out.sections_text = std::move(b.text);
  out.sections = std::move(b.sections);
  out.skipped = std::move(b.skipped);
  return out;
}

}  // namespace vq::chat
