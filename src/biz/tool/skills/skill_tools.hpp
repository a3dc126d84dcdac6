#pragma once
// The two skill tools: "@velquine.core:skill.read" (search without an id, windowed load with
// one) and "@velquine.core:skill.reload" (drops the cached index of its roots and rescans).
#include <nlohmann/json.hpp>

#include "biz/tool/skills/skill_index.hpp"
#include "domain/tool/builtin_tool.hpp"

namespace vq::tool::skills {

// The blocking bodies of the tools, over an index already loaded.
ToolOutput skill_search(const std::vector<SkillIndexEntry>& index, const nlohmann::json& args);
ToolOutput skill_load(const std::vector<SkillIndexEntry>& index, const nlohmann::json& args);
// skill.read: picks the path from `id` | `skill` | `skillId` and runs it over the index of `roots`.
ToolOutput skill_read(const SkillSearchRoots& roots, const nlohmann::json& args);
// skill.reload: invalidates, rebuilds and summarises.
nlohmann::json skill_reload(const SkillSearchRoots& roots, const nlohmann::json& args);

class SkillReadTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;
};

// Scans the roots as they are when it is called (like skill.read), so the tool holds nothing
// that may change while a tool set is kept.
class SkillReloadTool final : public BuiltinTool {
 public:
  std::string_view name() const override;
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;
};

}  // namespace vq::tool::skills
