#include "biz/tool/tool_sandbox.hpp"

#include <system_error>

#include "biz/tool/core_tool_set.hpp"
#include "common/fs/reach.hpp"
#include "common/util/os_error.hpp"

namespace vq::tool {

namespace fs = std::filesystem;

SharedAssetRootCheck check_shared_asset_root(const std::optional<fs::path>& root, const fs::path& sandbox_root,
                                             const fs::path& data_dir) {
  if (!root) return {};
  std::error_code ec;
  const fs::path canon = fs::canonical(*root, ec);
  if (ec) return {std::nullopt, "shared asset root is unavailable: " + os_error_text(ec)};
  if (!fs::is_directory(canon, ec)) return {std::nullopt, "shared asset root must be an existing directory"};
  if (!reachable_folder(canon, data_dir, InsideDataDir::refused)) return {};
  std::error_code sandbox_ec;
  const fs::path sandbox = fs::canonical(sandbox_root, sandbox_ec);
  if (canon == (sandbox_ec ? sandbox_root : sandbox)) return {};
  return {canon, std::nullopt};
}

ToolSandbox create_tool_sandbox(const fs::path& sandbox_root, const std::optional<fs::path>& shared_asset_root,
                                const fs::path& data_dir, std::shared_ptr<ModelSettingsRepository> model_settings,
                                std::shared_ptr<ProviderSettingsRepository> provider_settings, SandboxRoot make) {
  ToolSandbox out;
  std::error_code ec;
  fs::path root = sandbox_root;
  if (make == SandboxRoot::existing) {
    if (fs::path canon = fs::canonical(sandbox_root, ec); !ec) root = std::move(canon);
  } else if (fs::create_directories(sandbox_root, ec); ec) {
    out.error = "failed to create tool sandbox root: " + os_error_text(ec);
  } else {
    fs::path canon = fs::canonical(sandbox_root, ec);
    if (ec) out.error = "failed to resolve tool sandbox root: " + os_error_text(ec);
    else root = std::move(canon);
  }
  auto asset = check_shared_asset_root(shared_asset_root, root, data_dir);
  if (!out.error && asset.error) out.error = asset.error;
  out.registry = build_core_tools(root, asset.accepted, std::move(model_settings), std::move(provider_settings));
  return out;
}

}  // namespace vq::tool
