#include "biz/tool/core_tool_registry.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/approval_gate.hpp"
#include "domain/tool/tool_ids.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

std::string_view short_tool_form(std::string_view id) {
  id = trim(id);
  for (std::string_view prefix : {"@velquine.core:", "@velquine/core/"}) {
    if (id.starts_with(prefix)) return id.substr(prefix.size());
  }
  return id;
}

std::shared_ptr<const json> policy_settings(const ToolCallPolicy& policy) {
  if (!policy.settings) return nullptr;
  try {
    return policy.settings();
  } catch (const std::exception&) {
    return nullptr;  // an unreadable document disables nothing
  }
}

bool disabled_by(const std::shared_ptr<const ToolCallPolicy>& policy, std::string_view tool_id) {
  if (!policy) return false;
  const auto settings = policy_settings(*policy);
  return settings && is_tool_disabled_by_policy(*settings, tool_id);
}

// The refusal of a switched-off tool, or the user's rejection of a guarded one; none lets the
// call run.
rt::Task<std::optional<std::string>> call_refusal(std::shared_ptr<const CoreToolRegistry> registry, std::string id,
                                                  std::string name, json arguments) {
  const auto& policy = registry->call_policy();
  if (!policy) co_return std::nullopt;
  // The policy lives in the settings file: read it off the runtime's threads.
  auto check = [policy, id] { return disabled_by(policy, id); };
  if (co_await rt::spawn_blocking(std::move(check))) co_return tool_unavailable_message(name);
  const auto& context = registry->bound_context();
  if (!policy->approvals || !is_guarded_tool(id) || !context || !context->session_id || !context->turn_id) {
    co_return std::nullopt;
  }
  ApprovalRequest request;
  request.session_id = *context->session_id;
  request.turn_id = *context->turn_id;
  request.call_id = context->call_id.value_or(std::string());
  request.tool_name = id;
  request.arguments_json = arguments.dump();
  std::shared_ptr<const ToolApprovalGate> gate = policy->approvals;
  const ApprovalOutcome outcome = co_await gate->review(std::move(request));
  if (outcome == ApprovalOutcome::approved) co_return std::nullopt;
  co_return "[APPROVAL_DENIED] user denied the tool call '" + id + "'";
}

}  // namespace

bool is_tool_disabled_by_policy(const json& settings, std::string_view tool_id) {
  if (!settings.is_object()) return false;
  const json::json_pointer ptr("/toolPolicy/disabledTools");
  if (!settings.contains(ptr) || !settings.at(ptr).is_array()) return false;
  const std::string_view id = trim(tool_id);
  for (const auto& entry : settings.at(ptr)) {
    if (!entry.is_string()) continue;
    const std::string_view e = trim(entry.get_ref<const std::string&>());
    if (e == id || short_tool_form(e) == short_tool_form(id)) return true;
  }
  return false;
}

std::string tool_unavailable_message(std::string_view name) {
  return "[INVALID_CONFIG] tool '" + std::string(name) + "' is unavailable in this space (disabled or no configured provider)";
}

CoreToolRegistry::CoreToolRegistry(std::vector<SharedTool> tools, std::shared_ptr<const ToolLimits> limits,
                                   ProviderToolHandles handles, std::shared_ptr<const ShellRunTool> shell)
    : tools_(std::move(tools)), limits_(std::move(limits)), handles_(std::move(handles)), shell_(std::move(shell)) {
  if (!limits_) limits_ = std::make_shared<const ToolLimits>();
}

std::vector<SharedTool> CoreToolRegistry::tools() const {
  std::shared_lock lock(mutex_);
  std::vector<SharedTool> all;
  all.reserve(tools_.size() + dynamic_tools_.size());
  all.insert(all.end(), tools_.begin(), tools_.end());
  all.insert(all.end(), dynamic_tools_.begin(), dynamic_tools_.end());
  return all;
}

void CoreToolRegistry::register_dynamic_tool(SharedTool tool) {
  std::unique_lock lock(mutex_);
  const std::string_view name = tool->name();
  std::erase_if(dynamic_tools_, [&](const SharedTool& t) { return t->name() == name; });
  dynamic_tools_.push_back(std::move(tool));
}

void CoreToolRegistry::unregister_dynamic_tool(std::string_view name) {
  std::unique_lock lock(mutex_);
  std::erase_if(dynamic_tools_, [&](const SharedTool& t) { return t->name() == name; });
}

void CoreToolRegistry::replace_tool(const SharedTool& old_tool, SharedTool new_tool) {
  std::unique_lock lock(mutex_);
  auto it = std::find(tools_.begin(), tools_.end(), old_tool);
  if (it != tools_.end()) *it = std::move(new_tool);
}

void CoreToolRegistry::attach_task_runtime(std::shared_ptr<TaskRuntimeHandle> task_runtime) {
  if (!shell_) return;
  auto rebuilt = shell_->with_task_runtime(std::move(task_runtime));
  replace_tool(shell_, rebuilt);
  shell_ = std::move(rebuilt);
}

void CoreToolRegistry::attach_task_store(std::shared_ptr<tasks::TaskStore> store) {
  if (!shell_) return;
  auto rebuilt = shell_->with_task_store(std::move(store));
  replace_tool(shell_, rebuilt);
  shell_ = std::move(rebuilt);
}

void CoreToolRegistry::attach_driver_executor(std::shared_ptr<provider::ProviderDriverExecutor> executor) {
  handles_.driver_executor = executor;
  for (const SharedTool& tool : tools()) {
    if (auto routed = std::dynamic_pointer_cast<const DriverRoutedTool>(tool)) {
      replace_tool(tool, routed->with_driver_executor(executor));
    }
  }
}

std::vector<ToolDefinition> CoreToolRegistry::definitions() const {
  std::vector<ToolDefinition> all = core_tool_definitions(*this);
  const auto disabled = policy_disabled_names(read_call_policy_settings(*this), all);
  if (!disabled.empty()) std::erase_if(all, [&](const ToolDefinition& d) { return disabled.contains(d.name); });
  return all;
}

rt::Task<ToolOutput> CoreToolRegistry::execute(std::string name, json arguments) const {
  return run_builtin_tool_with_timeout(shared_from_this(), std::move(name), std::move(arguments));
}

rt::Task<std::unique_ptr<ToolTextStream>> CoreToolRegistry::call(std::string name, json arguments) const {
  return run_builtin_tool(shared_from_this(), std::move(name), std::move(arguments));
}

std::shared_ptr<CoreToolRegistry> CoreToolRegistry::bind(ToolCallContext context) const {
  if (infer_team_) context.team_id = infer_team_(context);
  std::shared_ptr<const ShellRunTool> shell = shell_;
  auto workspace_root = context.workspace_root;
  std::vector<SharedTool> core;
  std::vector<SharedTool> dynamic;
  {
    std::shared_lock lock(mutex_);
    core = tools_;
    dynamic = dynamic_tools_;
  }
  for (SharedTool& tool : dynamic) {
    if (auto contextual = std::dynamic_pointer_cast<const ContextBoundTool>(tool)) tool = contextual->for_call_context(context);
  }
  auto bound = std::make_shared<CoreToolRegistry>(std::move(core), limits_, handles_, shell);
  bound->dynamic_tools_ = std::move(dynamic);
  bound->bound_workspace_root_ = std::move(workspace_root);
  bound->policy_ = policy_;
  bound->bound_context_ = context;
  bound->composite_ = composite_;
  bound->infer_team_ = infer_team_;
  if (shell) {
    auto rebuilt = shell->with_call_context(std::move(context));
    bound->replace_tool(shell, rebuilt);
    bound->shell_ = std::move(rebuilt);
  }
  return bound;
}

ResolvedBuiltinTool CoreToolRegistry::resolve(std::string_view name) const {
  if (!composite_) return resolve_builtin_tool(*this, name);
  std::vector<SharedTool> all = tools();
  std::vector<std::string_view> ids;
  ids.reserve(all.size());
  for (const SharedTool& tool : all) ids.push_back(tool->name());
  std::string id = composite_normalize_tool_id(name, ids);
  for (SharedTool& tool : all) {
    if (tool->name() == id) return {std::move(id), std::move(tool)};
  }
  throw Error("[NOT_FOUND] unknown tool: " + std::string(name));
}

bool CoreToolRegistry::requires_trusted_session(std::string_view name) const {
  try {
    return resolve(name).tool->requires_trusted_session();
  } catch (const Error&) {
    return false;  // no tool of that name
  }
}

ResolvedBuiltinTool resolve_builtin_tool(const CoreToolRegistry& registry, std::string_view name) {
  std::string id = canonical_builtin_tool_name(name);
  for (SharedTool& tool : registry.tools()) {
    if (tool->name() == id) return {std::move(id), std::move(tool)};
  }
  throw Error("unknown tool '" + std::string(name) + "'");
}

bool registry_has_tool(const CoreToolRegistry& registry, std::string_view name) {
  const std::string id = canonical_builtin_tool_name(name);
  const auto tools = registry.tools();
  return std::any_of(tools.begin(), tools.end(), [&](const SharedTool& t) { return t->name() == id; });
}

std::vector<ToolDefinition> core_tool_definitions(const CoreToolRegistry& registry) {
  std::vector<ToolDefinition> out;
  for (const SharedTool& tool : registry.tools()) {
    if (auto offer = std::dynamic_pointer_cast<const OfferedTool>(tool); offer && !offer->offered()) continue;
    out.push_back(tool->definition());
  }
  return out;
}

std::shared_ptr<const json> read_call_policy_settings(const CoreToolRegistry& registry) {
  const auto& policy = registry.call_policy();
  if (!policy) return nullptr;
  return policy_settings(*policy);
}

std::set<std::string, std::less<>> policy_disabled_names(const std::shared_ptr<const json>& settings,
                                                         const std::vector<ToolDefinition>& definitions) {
  std::set<std::string, std::less<>> disabled;
  if (!settings) return disabled;
  for (const auto& d : definitions)
    if (is_tool_disabled_by_policy(*settings, d.name)) disabled.insert(d.name);
  return disabled;
}

ToolOutput tool_timed_out_output(std::string_view name, std::uint64_t limit_ms) {
  // The limit in seconds, in its shortest decimal form (31000 ms: "31", 1500 ms: "1.5").
  char seconds[64];
  const auto res =
      std::to_chars(seconds, seconds + sizeof seconds, static_cast<double>(limit_ms) / 1000.0, std::chars_format::fixed);
  const std::string secs(seconds, res.ptr);
  return tool_output_error("Error: Tool '" + std::string(name) + "' exceeded the " + secs +
                               "s execution limit and was aborted.",
                           json{{"timed_out", true}, {"timeout_ms", limit_ms}});
}

rt::Task<ToolOutput> run_builtin_tool_with_timeout(std::shared_ptr<const CoreToolRegistry> registry,
                                                   std::string name, json arguments) {
  ResolvedBuiltinTool resolved = registry->resolve(name);
  // The wait for the user's consent is not part of the tool's execution time.
  auto checking = call_refusal(registry, resolved.id, name, arguments);
  if (auto refusal = co_await std::move(checking)) co_return tool_output_error(*refusal, json::object());
  const std::uint64_t limit_ms = tool_execution_limit_ms(*registry->limits(), resolved.id);
  // Beyond a century the timer's nanosecond count would overflow; no tool waits that long.
  constexpr std::uint64_t kLongestWaitMs = 100ULL * 365 * 24 * 3600 * 1000;
  const auto wait = std::chrono::milliseconds(std::min(limit_ms, kLongestWaitMs));
  // `resolved.tool` stays in this frame while its execute runs.
  auto run = resolved.tool->execute(std::move(arguments));
  std::optional<ToolOutput> output = co_await rt::timeout(wait, std::move(run));
  if (!output) co_return tool_timed_out_output(name, limit_ms);
  co_return std::move(*output);
}

rt::Task<std::unique_ptr<ToolTextStream>> run_builtin_tool(std::shared_ptr<const CoreToolRegistry> registry,
                                                           std::string name, json arguments) {
  ResolvedBuiltinTool resolved = registry->resolve(name);
  auto checking = call_refusal(registry, resolved.id, name, arguments);
  if (auto refusal = co_await std::move(checking)) throw Error(*refusal);
  co_return co_await resolved.tool->call(std::move(arguments));
}

}  // namespace vq::tool
