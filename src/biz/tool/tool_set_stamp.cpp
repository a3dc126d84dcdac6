#include "biz/tool/tool_set_stamp.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "biz/extension/skill_sources.hpp"
#include "biz/tool/core_tool_set.hpp"
#include "biz/tool/tool_sandbox.hpp"
#include "domain/fs/layout.hpp"

namespace vq::tool {

namespace fs = std::filesystem;

namespace {

// A file's or folder's identity and times: an entry added to a folder, or a file replaced or
// written, changes it.
void add_file_state(std::string& out, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out += "-;";
    return;
  }
  out += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec) + ';';
}

void add_text(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// What collect_readable_roots reads: the installed skill roots, the home folder, the
// workspaces folder's entries and every team's team.json. The installed skills' ids are taken
// as well: the agent tools offer them for binding.
// False when the skill listing fails: the set is then made afresh and not kept.
bool add_readable_roots(std::string& out) {
  const fs::path data_dir = layout::resolve_data_dir();
  add_text(out, data_dir.string());
  const char* home = std::getenv("HOME");
  add_text(out, home ? home : "");
  try {
    for (const auto& package : extension::list_installed_skills(data_dir))
      for (const auto& skill : package.skills) {
        add_text(out, package.extension_id);
        add_text(out, skill.id);
        add_text(out, skill.root_path ? skill.root_path->string() : std::string("-"));
      }
  } catch (const std::exception&) {
    return false;
  }
  out += '|';
  add_file_state(out, layout::workspaces_dir(data_dir));
  const fs::path teams = layout::teams_dir(data_dir);
  add_file_state(out, teams);
  std::error_code ec;
  for (fs::directory_iterator it(teams, ec), end; !ec && it != end; it.increment(ec)) {
    add_text(out, it->path().filename().string());
    add_file_state(out, it->path() / "team.json");
  }
  return true;
}

}  // namespace

std::optional<std::string> tool_set_stamp(const fs::path& workspace_root, const std::optional<fs::path>& shared_asset_root,
                                          const ToolSetParts& parts) {
  // The roots as create_tool_sandbox makes them; a degraded one is not kept.
  std::error_code ec;
  fs::create_directories(workspace_root, ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::canonical(workspace_root, ec);
  if (ec) return std::nullopt;
  const auto shared = check_shared_asset_root(shared_asset_root, root, parts.data_dir);
  if (shared.error) return std::nullopt;

  std::string out;
  add_text(out, root.string());
  add_text(out, shared.accepted ? shared.accepted->string() : std::string("-"));
  if (!add_readable_roots(out)) return std::nullopt;
  out += "|ext:";
  for (const auto& tool : parts.extension) {
    if (parts.is_connector_agent_tool && parts.is_connector_agent_tool(tool->name())) return std::nullopt;
    // The kept tool set holds these objects, so an address is never that of another tool.
    out += std::to_string(reinterpret_cast<std::uintptr_t>(tool.get()));
    out += ',';
  }
  out += "|mcp:";
  for (const auto& tool : parts.mcp) {
    const ToolDefinition d = tool->definition();
    add_text(out, d.name);
    add_text(out, d.description);
    add_text(out, d.parametersSchema.dump());
  }
  return out;
}

}  // namespace vq::tool
