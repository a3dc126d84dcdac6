#pragma once
// The tool calls of one step of a turn: names mapped back to tool ids, arguments parsed,
// every call announced, all run concurrently on the turn's tool provider, and each result
// completed in call order into its events, draft part, diagnostic entry and the tool
// message that goes back to the model.
//
//   auto prepared = prepare_tool_calls(reply.tool_calls, codec);  // renames the calls
//   announce_tool_calls(handles, prepared);
//   auto running = start_tool_calls(handles, prepared);
//   auto records = co_await join_tool_calls(running);             // raced against a stop
//   auto done = complete_tool_calls(handles, prepared, records);
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/tool/core_tool_registry.hpp"
#include "client/model/tool_name_codec.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/session/model_message.hpp"
#include "domain/tool/tool_limits.hpp"
#include "domain/tool/tool_output.hpp"
#include "infra/draft_store/draft_store.hpp"

namespace vq::tasks {
class TaskStore;
}
namespace vq::tool {
class RecallToolProvider;
}

namespace vq::chat {

// What the calls of one step share: the turn's provider and services and the step's place.
struct StepToolHandles {
  // The turn's tool provider; none: every call fails as unavailable.
  std::shared_ptr<const tool::CoreToolRegistry> provider;
  // The meta tools (tool.search, tool.invoke) over `provider`; none: calls go to `provider`.
  std::shared_ptr<const tool::RecallToolProvider> recall;
  // The turn's offered definitions, shared by every step; none: no tool has a definition.
  std::shared_ptr<const std::vector<ToolDefinition>> definitions;
  std::shared_ptr<session::DraftStore> drafts;
  std::function<void(std::string_view, const nlohmann::json&)> publish;
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> project_id;
  std::optional<std::string> team_id;
  std::optional<std::string> space_id;
  // The turn's chat model, which work continuing the turn later (media tasks) runs on.
  std::optional<std::string> text_provider;
  std::optional<std::string> text_model;
  std::uint64_t step_index = 0;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> shared_asset_root;
  // Where finished calls are kept as tasks; none: no task records.
  std::shared_ptr<tasks::TaskStore> task_store;
};

// The step's offered definitions; empty when it has none.
const std::vector<ToolDefinition>& offered_definitions(const StepToolHandles& handles);

// One call of the reply, settled: tool id, arguments (or the error that stops it), path.
struct PreparedToolCall {
  std::string call_id;
  std::string tool_id;
  nlohmann::json arguments;
  std::optional<std::string> argument_error;
  std::string path;
  std::string display_name;
};

struct ToolCallRecord {
  ToolOutput output;
  std::uint64_t duration_ms = 0;
  // A multi-tool wrapper's inner diagnostics and resource references.
  std::vector<nlohmann::json> inner_diagnostics;
  std::vector<nlohmann::json> inner_resources;
  // The compact view of the call's task, which stands in for the tool's value once recorded.
  std::optional<nlohmann::json> task_view;
};

// What a result produced, read from the tool's own value.
struct ToolResultFacts {
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;
};

// The completed step: tool messages in call order, diagnostic entries, the ask flag.
struct CompletedToolCalls {
  std::vector<ModelMessage> tool_messages;
  std::vector<nlohmann::json> diagnostics;
  bool ask_requested = false;
};

// Runs one call that is not a multi-tool wrapper; its errors become failed outputs.
rt::Task<ToolCallRecord> run_single_tool_call(StepToolHandles handles, PreparedToolCall call);
// Keeps every finished call of the step as a task (on the blocking pool), in call order.
rt::Task<std::vector<ToolCallRecord>> record_tool_tasks(StepToolHandles handles, std::vector<PreparedToolCall> calls,
                                                        std::vector<ToolCallRecord> records);
// The draft's finished part, "tool_completed" and "agent.profile.updated" of one call, with
// `value` (the value in use) as what the call returned.
ToolResultFacts publish_tool_completion(const StepToolHandles& handles, const PreparedToolCall& call,
                                        const ToolCallRecord& record, const nlohmann::json& value);

// "team_member_activity" for a completed call that belongs to a member of the media content
// team (nothing otherwise), with the result facts of the call.
void publish_team_member_completion(const StepToolHandles& handles, const PreparedToolCall& call, bool ok,
                                    const ToolResultFacts& facts);

// Renames each call to its tool id (the assistant message records these names) and settles
// its arguments and path.
std::vector<PreparedToolCall> prepare_tool_calls(std::vector<ModelToolCall>& calls, const model::ToolNameCodec& codec);
// Draft parts, "tool_started" and, for a call of a media team member, "team_member_activity"
// for every call, before any runs.
void announce_tool_calls(const StepToolHandles& handles, const std::vector<PreparedToolCall>& calls);
// Starts every call; the results are joined in call order.
std::vector<rt::JoinHandle<ToolCallRecord>> start_tool_calls(const StepToolHandles& handles,
                                                             const std::vector<PreparedToolCall>& calls);
rt::Task<std::vector<ToolCallRecord>> join_tool_calls(std::vector<rt::JoinHandle<ToolCallRecord>> running);
// Draft, events, tool messages and diagnostics, one call after the other in call order.
// `resources` is the turn's list of referenced resources, updated from the ok results.
CompletedToolCalls complete_tool_calls(const StepToolHandles& handles, const std::vector<PreparedToolCall>& calls,
                                       const std::vector<ToolCallRecord>& records,
                                       std::vector<nlohmann::json>& resources);

// Binds the provider to the call's context and runs the tool; errors are thrown.
rt::Task<ToolOutput> execute_tool_call(std::shared_ptr<const tool::CoreToolRegistry> provider,
                                       tool::ToolCallContext context, std::string tool_id, nlohmann::json arguments);

// The text the model sees for a result, cut to the limits' lines and bytes when too long.
std::string shape_tool_message(const ToolOutput& output, const nlohmann::json& value, std::string_view tool_id,
                               const ToolLimits& limits);

std::string primary_result_path(const nlohmann::json& value, const std::string& fallback);
std::uint64_t result_byte_count(const nlohmann::json& value);
std::optional<std::string> result_sha256(const nlohmann::json& value);
bool is_task_list_or_wait(std::string_view tool_id);
bool is_task_result_value(const nlohmann::json& value);

}  // namespace vq::chat
