#pragma once
// The core tools as one tool provider: an ordered list of shared tool objects, found by any
// accepted spelling of their ids and run with or without their time limits.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "biz/tool/core_tools.hpp"

namespace vq {
class ToolApprovalGate;
}

namespace vq::tool {

// What the user decided about the turn's tools: which are switched off ("/toolPolicy/
// disabledTools" of the settings document) and the gate where guarded tools wait for consent.
struct ToolCallPolicy {
  // The settings document; none or a failure counts as an empty document.
  std::function<std::shared_ptr<const nlohmann::json>()> settings;
  std::shared_ptr<const ToolApprovalGate> approvals;
};

// True when an entry of "/toolPolicy/disabledTools" names the tool: equal after trimming, or
// equal short forms (a leading "@velquine.core:" or else "@velquine/core/" removed).
bool is_tool_disabled_by_policy(const nlohmann::json& settings, std::string_view tool_id);

// "[INVALID_CONFIG] tool '<name>' is unavailable in this space (disabled or no configured provider)"
std::string tool_unavailable_message(std::string_view name);

using SharedTool = std::shared_ptr<const BuiltinTool>;

// A tool that serves one call's context: bind() puts in its copy for the context.
class ContextBoundTool {
 public:
  virtual ~ContextBoundTool() = default;
  virtual SharedTool for_call_context(const ToolCallContext& context) const = 0;
};

struct ResolvedBuiltinTool {
  std::string id;  // canonical
  SharedTool tool;
};

// A tool that may be left out of the definitions offered to the model while it still answers
// a call by its name (with its own refusal).
class OfferedTool {
 public:
  virtual ~OfferedTool() = default;
  virtual bool offered() const = 0;
};

class CoreToolRegistry : public std::enable_shared_from_this<CoreToolRegistry> {
 public:
  // `shell` is the shell.run object of `tools` (none: the registry has no shell tool).
  CoreToolRegistry(std::vector<SharedTool> tools, std::shared_ptr<const ToolLimits> limits,
                   ProviderToolHandles handles, std::shared_ptr<const ShellRunTool> shell);

  // A snapshot of the tool list, in order: the core tools, then the extension tools.
  std::vector<SharedTool> tools() const;

  // Extension tools, listed after the core tools: registering drops every extension tool of
  // the same name and appends the new one; unregistering drops every extension tool of that
  // name (an unknown name changes nothing).
  void register_dynamic_tool(SharedTool tool);
  void unregister_dynamic_tool(std::string_view name);
  const std::shared_ptr<const ToolLimits>& limits() const noexcept { return limits_; }
  const std::optional<std::filesystem::path>& bound_workspace_root() const noexcept { return bound_workspace_root_; }
  const ProviderToolHandles& handles() const noexcept { return handles_; }
  const std::shared_ptr<const ShellRunTool>& shell_tool() const noexcept { return shell_; }

  // Attaching services, once, before the registry is shared: shell.run is rebuilt with the
  // task runtime; http.search and jev.decide with the driver executor (same positions).
  void attach_task_runtime(std::shared_ptr<TaskRuntimeHandle> task_runtime);
  // Background shells of bound calls are recorded as tasks in `store`.
  void attach_task_store(std::shared_ptr<tasks::TaskStore> store);
  void attach_driver_executor(std::shared_ptr<provider::ProviderDriverExecutor> executor);
  // Disabled tools leave the definitions and are refused by execute and call; guarded tools
  // ask the policy's approval gate before they run (bound registries keep the policy).
  void attach_call_policy(std::shared_ptr<const ToolCallPolicy> policy) { policy_ = std::move(policy); }
  const std::shared_ptr<const ToolCallPolicy>& call_policy() const noexcept { return policy_; }
  const std::optional<ToolCallContext>& bound_context() const noexcept { return bound_context_; }
  // Once a turn's tool families have joined this registry it is the turn's one provider: names
  // resolve through composite_normalize_tool_id over every tool's id, and a name no tool has
  // fails "[NOT_FOUND] unknown tool: <name as given>". Bound registries keep this.
  void resolve_as_composite() noexcept { composite_ = true; }
  // The team a bound call works for, decided once per bind from its context (a session of a
  // team with connectors counts as that team's even where the context names none); every
  // tool of the bound registry sees it as the context's team. Bound registries keep this.
  using TeamInference = std::function<std::optional<std::string>(const ToolCallContext&)>;
  void infer_team_with(TeamInference infer) { infer_team_ = std::move(infer); }
  // The tool that execute and call run for `name`; throws vq::Error when none has it.
  ResolvedBuiltinTool resolve(std::string_view name) const;

  // The tool-provider face.
  std::vector<ToolDefinition> definitions() const;
  // run_builtin_tool_with_timeout / run_builtin_tool on this registry (which must be held by a
  // shared_ptr).
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const;
  rt::Task<std::unique_ptr<ToolTextStream>> call(std::string name, nlohmann::json arguments) const;
  // A new registry sharing every tool and handle, bound to the context's workspace root, with
  // shell.run replaced by a copy that runs for that context. This registry is unchanged.
  std::shared_ptr<CoreToolRegistry> bind(ToolCallContext context) const;
  // Whether the tool the name resolves to must run with a session's bound context.
  bool requires_trusted_session(std::string_view name) const;

 private:
  void replace_tool(const SharedTool& old_tool, SharedTool new_tool);

  mutable std::shared_mutex mutex_;
  std::vector<SharedTool> tools_;
  std::vector<SharedTool> dynamic_tools_;
  std::shared_ptr<const ToolLimits> limits_;
  ProviderToolHandles handles_;
  std::shared_ptr<const ShellRunTool> shell_;
  std::optional<std::filesystem::path> bound_workspace_root_;
  std::shared_ptr<const ToolCallPolicy> policy_;
  std::optional<ToolCallContext> bound_context_;
  bool composite_ = false;
  TeamInference infer_team_;
};

// The tool for any accepted spelling of its id; throws vq::Error "unknown tool '<name>'" with
// the name as given.
ResolvedBuiltinTool resolve_builtin_tool(const CoreToolRegistry& registry, std::string_view name);
bool registry_has_tool(const CoreToolRegistry& registry, std::string_view name);
std::vector<ToolDefinition> core_tool_definitions(const CoreToolRegistry& registry);
// The settings document of the registry's call policy as read now; none without a policy or
// when it cannot be read (nothing is switched off then). Blocking.
std::shared_ptr<const nlohmann::json> read_call_policy_settings(const CoreToolRegistry& registry);
// The names among `definitions` that a call policy with these settings switches off.
std::set<std::string, std::less<>> policy_disabled_names(const std::shared_ptr<const nlohmann::json>& settings,
                                                         const std::vector<ToolDefinition>& definitions);

// Runs the tool's execute under its execution limit (time-out plus one second); when the
// time runs out the tool's work is dropped and the result is a failed output with
// {"timed_out": true, "timeout_ms": limit}. An unknown name throws vq::Error.
rt::Task<ToolOutput> run_builtin_tool_with_timeout(std::shared_ptr<const CoreToolRegistry> registry,
                                                   std::string name, nlohmann::json arguments);
// Awaits the tool's call with no time limit. An unknown name throws vq::Error.
rt::Task<std::unique_ptr<ToolTextStream>> run_builtin_tool(std::shared_ptr<const CoreToolRegistry> registry,
                                                           std::string name, nlohmann::json arguments);

// "Error: Tool '<name>' exceeded the <limit / 1000>s execution limit and was aborted."
ToolOutput tool_timed_out_output(std::string_view name, std::uint64_t limit_ms);

}  // namespace vq::tool
