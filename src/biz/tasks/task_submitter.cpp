#include "biz/tasks/task_submitter.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/error.hpp"
#include "domain/tool/tool_limits.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::tasks {

namespace {

std::atomic<std::uint64_t> g_task_sequence{0};

}  // namespace

std::string canonical_task_tool_id(std::string_view tool_id) {
  if (tool_id == "@velquine.core:shell.run" || tool_id == "@velquine/core/shell.run" ||
      tool_id == "@velquine.core/shell.run")
    return "@velquine.core:shell";
  return std::string(tool_id);
}

std::optional<std::string> task_time_limit_key(std::string_view id) {
  if (id == "@velquine.core:video.generate") return std::nullopt;
  if (id == "@velquine.core:image.generate" || id == "@velquine.core:audio.generate" ||
      id == "@velquine.core:music.generate" || id == "@velquine.core:media.task")
    return "@velquine.core:media.task";
  if (id == "@velquine.core:shell") return "@velquine.core:shell.run";
  return std::string(id);
}

std::string new_task_id(std::int64_t now) {
  return "task-" + std::to_string(now) + "-" + std::to_string(++g_task_sequence);
}

TaskToolSubmitter::TaskToolSubmitter(std::shared_ptr<TaskRuntime> runtime, std::shared_ptr<const ToolLimits> limits)
    : runtime_(std::move(runtime)), limits_(limits ? std::move(limits) : std::make_shared<const ToolLimits>()) {}

rt::Task<TaskSubmitted> TaskToolSubmitter::submit(TaskSubmission request) const {
  const std::string tool = canonical_task_tool_id(request.tool_id);
  std::shared_ptr<TaskExecutor> owner;
  for (const auto& exec : runtime_->executors()) {
    const auto ids = exec->tool_ids();
    if (std::find(ids.begin(), ids.end(), tool) != ids.end()) {
      owner = exec;
      break;
    }
  }
  if (!owner) fail("INVALID_ARGUMENT", "tool " + request.tool_id + " does not support asynchronous execution");

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = runtime_->now();
  const auto key = task_time_limit_key(tool);
  const std::uint64_t budget = key ? std::max<std::uint64_t>(tool_timeout_ms(*limits_, *key), 1) : kMax;
  const std::int64_t deadline =
      budget >= static_cast<std::uint64_t>(kMax - std::max<std::int64_t>(now, 0)) ? kMax
                                                                                   : now + static_cast<std::int64_t>(budget);

  TaskRecord record;
  record.task_id = new_task_id(now);
  record.space_id = std::move(request.space_id);
  record.tool_id = tool;
  record.executor_id = owner->executor_id();
  record.execution_mode = ExecutionMode::async;
  record.status = TaskStatus::queued;
  record.input = std::move(request.input);
  record.origin = std::move(request.origin);
  record.created_at_unix_ms = record.updated_at_unix_ms = record.next_poll_unix_ms = now;
  record.deadline_unix_ms = deadline;

  auto job = [store = runtime_->store(), record] { store->create(record); };
  co_await rt::spawn_blocking(std::move(job));
  runtime_->publish_task_updated(record);
  runtime_->schedule_task_now(record.task_id);
  co_return TaskSubmitted{record.task_id, "queued", tool};
}

}  // namespace vq::tasks
