#pragma once
// Turns one tool call into a background task: finds the executor that owns the tool, stores a
// new queued asynchronous task with its deadline, announces it with "task.updated" and hands it
// to the runtime, which dispatches it at once. The caller gets the id back without waiting.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "biz/tasks/task_runtime.hpp"
#include "common/runtime/runtime.hpp"

namespace vq {
struct ToolLimits;
}

namespace vq::tasks {

struct TaskSubmission {
  std::string tool_id;
  std::string space_id;
  std::optional<TaskOrigin> origin;
  nlohmann::json input;
};

struct TaskSubmitted {
  std::string task_id;
  std::string status;  // "queued"
  std::string tool_id;  // canonical
};

// The three accepted spellings of shell.run become "@velquine.core:shell"; others stay.
std::string canonical_task_tool_id(std::string_view tool_id);
// The tool id whose configured timeout is the task's budget; none: no limit.
std::optional<std::string> task_time_limit_key(std::string_view canonical_tool_id);
// "task-<unix ms>-<process-wide sequence from 1>".
std::string new_task_id(std::int64_t now_unix_ms);

class TaskToolSubmitter {
 public:
  TaskToolSubmitter(std::shared_ptr<TaskRuntime> runtime, std::shared_ptr<const ToolLimits> limits);
  // "[INVALID_ARGUMENT] tool <tool> does not support asynchronous execution" when no executor
  // owns the tool; a store failure is thrown as is (nothing is published or scheduled then).
  rt::Task<TaskSubmitted> submit(TaskSubmission request) const;

 private:
  std::shared_ptr<TaskRuntime> runtime_;
  std::shared_ptr<const ToolLimits> limits_;
};

}  // namespace vq::tasks
