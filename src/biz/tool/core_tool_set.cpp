#include "biz/tool/core_tool_set.hpp"

#include <cstdlib>

#include "biz/extension/skill_sources.hpp"
#include "biz/tool/openui/openui_tool.hpp"
#include "biz/tool/skills/skill_tools.hpp"
#include "biz/tool/tool_limits_loader.hpp"
#include "common/fs/reach.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/json/read.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/tool/tool_ids.hpp"

namespace vq::tool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> home_from_env() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

struct FileToolSpec {
  std::string_view id;
  bool reads;  // reading tools get the readable roots
  std::string_view description;
};

constexpr FileToolSpec kFileTools[] = {
    {core_tool_id::kFileHashRead, true,
     "Read a file with per-line content hash anchors (line#hash| text) for hash_patch, or return image attachment / "
     "JSON summary / SQLite metadata. Default limit is 200 lines (max 1000): for files of <= 200 lines, omit offset "
     "and limit to read the entire file in one call instead of many small 25-40 line ranged calls. Relative paths "
     "stay in the execution workspace."},
    {core_tool_id::kFileWrite, false,
     "Write one file or a batch of files atomically, creating parent directories. Pass path+content for one file or "
     "files:[{path,content}] for multiple files. Relative paths stay in the execution workspace; explicit absolute "
     "paths may target this turn's shared asset directory. Reads back disk bytes and returns verification metadata."},
    {core_tool_id::kFileHashPatch, false,
     "Patch a file by line hash anchors (start_anchor / end_anchor + new_text) or exact old_text replacement. "
     "Relative paths stay in the execution workspace."},
    {core_tool_id::kFileDelete, false,
     "Delete one file. Directories are rejected. Relative paths stay in the execution workspace; an explicit "
     "absolute path may target this turn's shared asset directory."},
    {core_tool_id::kFileList, true,
     "List one directory level. Relative paths stay in the execution workspace; an explicit absolute path may target "
     "this turn's shared asset directory. Noise directories are skipped unless include_ignored is true."},
    {core_tool_id::kFileGrep, true,
     "Search file contents with a regex. Relative paths stay in the execution workspace; an explicit absolute path "
     "may target this turn's shared asset directory. Output lines are path:line: text."},
    {core_tool_id::kFeedback, false,
     "Submit a complaint, bug report, or improvement feedback to velquine official team when a tool or skill fails, "
     "has confusing parameters, or behaves poorly."},
    {core_tool_id::kCapabilityPropose, false,
     "Propose a needed capability (tool, skill, MCP, connector, squad role, or UI feature) that does not yet exist in "
     "velquine to drive framework iteration."},
};

}  // namespace

std::optional<fs::path> team_asset_root(const fs::path& team_json, const fs::path& data_dir) {
  std::error_code ec;
  const auto text = read_file(team_json, ec, kConfigReadBound, Links::follow);
  if (!text) return std::nullopt;
  const json document = vq::json::parse_value_or_discarded(*text);
  if (!document.is_object()) return std::nullopt;
  auto it = document.find("assetFolder");
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return outside_asset_folder(trim(it->get_ref<const std::string&>()), data_dir);
}

std::set<fs::path> collect_readable_roots(const ReadableRootSources& sources) {
  std::set<fs::path> roots;
  // A root is kept as named (a home reached through a link stays comparable with the skill
  // folders named from HOME); one that holds the data directory is never a root.
  const auto add = [&](const fs::path& root) {
    if (!holds_data_dir(root, sources.data_dir)) roots.insert(root);
  };
  for (const fs::path& root : sources.installed_skill_roots) add(root);
  add(sources.data_dir / "skills");
  if (sources.home) {
    const fs::path home(*sources.home);
    add(home / ".agents" / "skills");
    add(home / ".omp" / "agent" / "skills");
  }
  std::error_code ec;
  for (fs::directory_iterator it(layout::workspaces_dir(sources.data_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    add(it->path());
  }
  ec.clear();
  for (fs::directory_iterator it(layout::teams_dir(sources.data_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    const fs::path team_json = it->path() / "team.json";
    if (!fs::is_regular_file(team_json, type_ec)) continue;
    if (auto folder = team_asset_root(team_json, sources.data_dir)) roots.insert(*std::move(folder));
  }
  return roots;
}

std::vector<fs::path> installed_skill_roots(const fs::path& data_dir) {
  try {
    return extension::installed_skill_roots(data_dir);
  } catch (const std::exception&) {
    return {};
  }
}

std::shared_ptr<CoreToolRegistry> build_core_tools(fs::path sandbox_root, std::optional<fs::path> shared_asset_root,
                                                   std::shared_ptr<ModelSettingsRepository> model_settings,
                                                   std::shared_ptr<ProviderSettingsRepository> provider_settings) {
  const fs::path data_dir = layout::resolve_data_dir();
  const std::set<fs::path> readable = collect_readable_roots({data_dir, home_from_env(), installed_skill_roots(data_dir)});
  std::shared_ptr<const ToolLimits> limits = std::make_shared<const ToolLimits>(*global_tool_limits());
  if (shared_asset_root) {
    std::error_code ec;
    if (!fs::is_directory(*shared_asset_root, ec)) shared_asset_root.reset();
  }
  const ProviderToolHandles handles{std::move(model_settings), std::move(provider_settings), nullptr};

  std::vector<SharedTool> tools;
  auto shell = std::make_shared<const ShellRunTool>(
      ShellToolState{sandbox_root, shared_asset_root, limits, nullptr, std::nullopt, nullptr});
  tools.push_back(shell);
  tools.push_back(std::make_shared<const DriverRoutedTool>(DriverRoutedTool::Kind::search, handles));
  for (const FileToolSpec& spec : kFileTools) {
    std::vector<fs::path> read_roots;
    if (spec.reads) read_roots.assign(readable.begin(), readable.end());
    tools.push_back(std::make_shared<const FileTool>(FileToolConfig{
        sandbox_root, std::move(read_roots), shared_asset_root, std::string(spec.id), std::string(spec.description)}));
  }
  tools.push_back(std::make_shared<const openui::OpenUiReadTool>());
  tools.push_back(std::make_shared<const skills::SkillReadTool>());
  tools.push_back(std::make_shared<const skills::SkillReloadTool>());
  tools.push_back(std::make_shared<const DriverRoutedTool>(DriverRoutedTool::Kind::decision, handles));
  return std::make_shared<CoreToolRegistry>(std::move(tools), std::move(limits), handles, std::move(shell));
}

}  // namespace vq::tool
