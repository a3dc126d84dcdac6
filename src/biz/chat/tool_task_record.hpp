#pragma once
// Every finished synchronous tool call of a turn is also kept as a task, so its whole output can
// be read later through the task tools and routes while the model sees a compact view of it:
// the task view replaces the tool's value in the draft, the events and the tool message.
// Blocking (task files); callers run it on the blocking pool.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "domain/tool/tool_output.hpp"

namespace vq::tasks {
class TaskStore;
}

namespace vq::chat {

struct ToolTaskCallContext {
  std::string session_id;
  std::string turn_id;
  std::string call_id;
};

// The task view of the recorded call; none when the call is not recorded (task.list,
// task.wait, an asynchronous or interactive task result) or the task could not be written
// (logged as "failed to persist tool task").
std::optional<nlohmann::json> record_tool_task(tasks::TaskStore& store, std::string_view tool_id,
                                               const std::optional<std::string>& root,
                                               const std::optional<ToolTaskCallContext>& context,
                                               const ToolOutput& output);

}  // namespace vq::chat
