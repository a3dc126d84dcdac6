#pragma once
// The objects of the core tool set and the state each is built with. The shell, web search,
// decision, skill and UI template tools answer here with their unavailable or failure
// output until their own implementations replace these classes; what they are built with,
// and how they are rebuilt for attached services and call contexts, is already final.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process/sandbox.hpp"
#include "domain/tool/builtin_tool.hpp"
#include "domain/tool/tool_limits.hpp"

namespace vq {
class ModelSettingsRepository;
class ProviderSettingsRepository;
}  // namespace vq
namespace vq::tasks {
class TaskStore;
}
namespace vq::provider {
class ProviderDriverExecutor;
}

namespace vq::tool {

// The session, turn and roots one tool call runs for.
struct ToolCallContext {
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> shared_asset_root;
  // The space of the calling session; tasks without an origin session are visible by it.
  std::optional<std::string> space_id;
  std::optional<std::string> call_id;  // the model's id of the call, for its approval
  // The session's project ("__assistant__", an agent id, a team or space id), the turn's
  // agent and, only when it is a team scope id, its team.
  std::optional<std::string> project_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> team_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> work_item_id;
  // The turn's chat model (provider instance and model id), for work that continues the turn later.
  std::optional<std::string> text_provider;
  std::optional<std::string> text_model;
  friend bool operator==(const ToolCallContext&, const ToolCallContext&) = default;
};

// The task runtime that owns interactive shell sessions; opaque to the tool set.
class TaskRuntimeHandle {
 public:
  virtual ~TaskRuntimeHandle() = default;
};

struct ShellToolState {
  std::filesystem::path sandbox_root;
  std::optional<std::filesystem::path> shared_asset_root;
  std::shared_ptr<const ToolLimits> limits;
  std::shared_ptr<TaskRuntimeHandle> task_runtime;
  std::optional<ToolCallContext> call_context;
  // With a call context naming its session: background shells are recorded as tasks here.
  std::shared_ptr<tasks::TaskStore> task_store;
  // The bubblewrap program that builds the sandbox (tests name a missing one).
  std::string bubblewrap = process::kBubblewrapPath;
};

// "@velquine.core:shell.run": sandboxed commands, terminal sessions and background shells
// (shell/shell_tool.cpp).
class ShellRunTool final : public BuiltinTool {
 public:
  explicit ShellRunTool(ShellToolState state) : state_(std::move(state)) {}
  const ShellToolState& state() const noexcept { return state_; }
  std::shared_ptr<const ShellRunTool> with_task_runtime(std::shared_ptr<TaskRuntimeHandle> task_runtime) const;
  std::shared_ptr<const ShellRunTool> with_call_context(ToolCallContext context) const;
  std::shared_ptr<const ShellRunTool> with_task_store(std::shared_ptr<tasks::TaskStore> store) const;

  std::string_view name() const override;
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;

 private:
  ShellToolState state_;
};

// The settings and driver handles of the tools that reach a model category through a
// provider driver.
struct ProviderToolHandles {
  std::shared_ptr<ModelSettingsRepository> model_settings;
  std::shared_ptr<ProviderSettingsRepository> provider_settings;
  std::shared_ptr<provider::ProviderDriverExecutor> driver_executor;  // none until attached
};

// "@velquine.core:http.search" and "@velquine.core:jev.decide". Stand-in: without a driver
// executor a call fails with the driver-unavailable error; with one, with the error of a
// category that has no usable target.
class DriverRoutedTool final : public BuiltinTool {
 public:
  enum class Kind { search, decision };
  DriverRoutedTool(Kind kind, ProviderToolHandles handles) : kind_(kind), handles_(std::move(handles)) {}
  Kind kind() const noexcept { return kind_; }
  const ProviderToolHandles& handles() const noexcept { return handles_; }
  std::shared_ptr<const DriverRoutedTool> with_driver_executor(
      std::shared_ptr<provider::ProviderDriverExecutor> executor) const;

  std::string_view name() const override;
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;

 private:
  Kind kind_;
  ProviderToolHandles handles_;
};

struct FileToolConfig {
  std::filesystem::path workspace_root;
  std::vector<std::filesystem::path> read_roots;  // further readable folders; empty for mutating tools
  std::optional<std::filesystem::path> shared_asset_dir;
  std::string id;
  std::string description;
};

// The eight file tools (files, feedback, capability proposals), told apart by their id; one
// dispatcher runs each call as a blocking job (biz/tool/files).
class FileTool final : public BuiltinTool {
 public:
  explicit FileTool(FileToolConfig config) : config_(std::move(config)) {}
  const FileToolConfig& config() const noexcept { return config_; }

  std::string_view name() const override { return config_.id; }
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;

 private:
  FileToolConfig config_;
};

}  // namespace vq::tool
