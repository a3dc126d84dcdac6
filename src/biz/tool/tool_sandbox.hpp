#pragma once
// A turn's core tool registry over its sandbox root: the root is created (when asked) and made canonical,
// an optional shared asset root is checked against it, and a failure is kept with the
// registry (the tools are then built over the root as given) instead of stopping the turn.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "biz/tool/core_tool_registry.hpp"

namespace vq {
class ModelSettingsRepository;
class ProviderSettingsRepository;
}  // namespace vq

namespace vq::tool {

struct SharedAssetRootCheck {
  std::optional<std::filesystem::path> accepted;  // canonical
  std::optional<std::string> error;
};

// None given, inside the data directory or equal to the sandbox root: nothing. Otherwise the
// canonical root, or "shared asset root is unavailable: <error>" / "shared asset root must be
// an existing directory".
SharedAssetRootCheck check_shared_asset_root(const std::optional<std::filesystem::path>& root,
                                             const std::filesystem::path& sandbox_root,
                                             const std::filesystem::path& data_dir);

struct ToolSandbox {
  std::shared_ptr<CoreToolRegistry> registry;
  // "failed to create tool sandbox root: ...", "failed to resolve tool sandbox root: ..." or
  // the shared asset root's message.
  std::optional<std::string> error;
};

// Whether a missing sandbox root is made (a tool set that runs tools) or left missing (a listing
// of the tools, which only reads: the tools are then built over the root as given).
enum class SandboxRoot { create, existing };

ToolSandbox create_tool_sandbox(const std::filesystem::path& sandbox_root,
                                const std::optional<std::filesystem::path>& shared_asset_root,
                                const std::filesystem::path& data_dir,
                                std::shared_ptr<ModelSettingsRepository> model_settings,
                                std::shared_ptr<ProviderSettingsRepository> provider_settings, SandboxRoot make);

}  // namespace vq::tool
