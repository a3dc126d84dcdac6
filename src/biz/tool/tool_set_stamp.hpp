#pragma once
// What a turn's tool set is made of, besides its key, as a text that changes whenever it does:
// the workspace and shared-asset roots as the sandbox accepts them, the folders the file tools
// may read (the workspaces folder, the teams and their asset folders, the skill roots), the
// extension tools on offer and the tools of the MCP servers. Cheap to make (a few stats and the
// two tool lists), so every turn makes it again and reuses its tool set only while it is equal.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/tool/core_tool_registry.hpp"

namespace vq::tool {

struct ToolSetParts {
  std::filesystem::path data_dir;
  // The extension tools a turn is offered now (the loader keeps the same objects until an
  // extension changes).
  std::vector<SharedTool> extension;
  // The tools of the registered MCP servers now.
  std::vector<SharedTool> mcp;
  // True for a connector's agent tool, whose offer depends on the team's connectors.
  std::function<bool(std::string_view)> is_connector_agent_tool;
};

// None when the tool set depends on more than the stamp can tell: a workspace or shared-asset
// root the sandbox does not accept as given (the set warns about it every turn), or a
// connector agent tool.
std::optional<std::string> tool_set_stamp(const std::filesystem::path& workspace_root,
                                          const std::optional<std::filesystem::path>& shared_asset_root,
                                          const ToolSetParts& parts);

}  // namespace vq::tool
