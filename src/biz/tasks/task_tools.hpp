#pragma once
// The task tools: "@velquine.core:task.list" lists the tasks visible to the calling session,
// "@velquine.core:task.read" returns a task's state with one page of one output stream, and
// "@velquine.core:task.wait" does the same after waiting (at most two minutes) for the task to
// finish, ask for input or produce output. They only read the task store. A task is visible
// to the session it came from; one without an origin session to the calls of its space.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/tool/core_tool_registry.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/tool/tool_definition.hpp"
#include "domain/tool/tool_output.hpp"
#include "infra/task_records/task_store.hpp"

namespace vq::tasks {

// Whether the calling turn may see the task: a task of a session only to that session's turns;
// any other task to contexts of the same space (no space on both sides counts as the same).
bool task_visible_to_context(const tool::ToolCallContext& context, const TaskRecord& record);

inline constexpr std::string_view kTaskListTool = "@velquine.core:task.list";
inline constexpr std::string_view kTaskReadTool = "@velquine.core:task.read";
inline constexpr std::string_view kTaskWaitTool = "@velquine.core:task.wait";

// One page of a stream.
struct TaskStreamPage {
  std::string content;
  std::uint64_t total_lines = 0;
  std::optional<std::uint64_t> next_offset;
  std::optional<std::uint64_t> next_byte_offset;
};

// Pages bytes read in chunks by `read` (which fills the buffer and returns how many bytes it
// gave, 0 at the end): lines [offset, offset + limit), or everything from byte_offset, at most
// 16384 bytes, never starting or ending inside a UTF-8 character.
TaskStreamPage page_task_stream(const std::function<std::size_t(char*, std::size_t)>& read, std::uint64_t offset,
                                std::uint64_t limit, std::optional<std::uint64_t> byte_offset);

class TaskToolProvider : public std::enable_shared_from_this<TaskToolProvider> {
 public:
  explicit TaskToolProvider(std::shared_ptr<TaskStore> store, std::optional<tool::ToolCallContext> context = {});

  std::vector<ToolDefinition> definitions() const;
  std::vector<ToolDefinition> definitions_named(const std::vector<std::string>& names) const;
  // The tool's output, or a failed output with the error text.
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const;
  std::shared_ptr<TaskToolProvider> bind(tool::ToolCallContext context) const;
  bool requires_trusted_session(std::string_view name) const noexcept;

  // The three tools as core-registry tools that follow the call's context when the registry
  // binds.
  std::vector<tool::SharedTool> registry_tools() const;

 private:
  std::shared_ptr<TaskStore> store_;
  std::optional<tool::ToolCallContext> context_;
};

}  // namespace vq::tasks
