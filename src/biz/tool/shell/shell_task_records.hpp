#pragma once
// Task records of background shells: when a shell call carries a task context (the task store
// and the calling session), a command handed over to the background is also a task with
// executor "shell.live", so its outcome survives in task.json after the in-memory entry is
// gone. The records are read, changed and written under the task store's lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "biz/tool/core_tools.hpp"
#include "biz/tool/shell/background_shells.hpp"
#include "domain/tool/tool_output.hpp"
#include "infra/task_records/task_store.hpp"

namespace vq::tool::shell {

inline constexpr std::string_view kShellLiveExecutor = "shell.live";

struct ShellTaskContext {
  std::shared_ptr<tasks::TaskStore> store;
  ToolCallContext call;  // with the calling session's id
  // The call's space id, else the empty text.
  std::string space_id() const { return call.space_id.value_or(std::string()); }
};

// The context of a call, when the tool has a task store and the call names its session.
std::optional<ShellTaskContext> shell_task_context(const ShellToolState& state);

// Writes the new running record of a handed-over command. Throws vq::Error (an existing
// record included).
void register_background_task(const ShellTaskContext& context, const std::string& task_id,
                              tasks::ExecutionMode mode, std::int64_t start_unix_ms, std::int64_t deadline_unix_ms);

// One change of a shell task: its status, result value, error and the streams to write as
// logs (each recorded as an "output" artefact); the preview is that of the first stream
// that is not empty.
struct ShellTaskUpdate {
  tasks::TaskStatus status = tasks::TaskStatus::running;
  nlohmann::json value;
  std::optional<tasks::TaskError> error;
  std::vector<std::pair<std::string, std::string>> streams;  // (stream name, text)
  bool preview_truncated = false;  // the preview counts as cut even when its text is whole
};
// Writes the update, unless the record is already completed or failed (it stays as it is).
// Throws vq::Error ("[NOT_FOUND] shell task <id> was not found" when it is missing).
tasks::TaskRecord apply_shell_task_update(tasks::TaskStore& store, const std::string& task_id,
                                          const ShellTaskUpdate& update);

// A background shell's state applied to its record.
tasks::TaskRecord persist_background_shell(tasks::TaskStore& store, const BackgroundShellStatus& status);
// An interactive session's snapshot applied to its record once its process has ended:
// "completed" for exit code 0, else "failed" with "SHELL_EXIT_FAILED"; a running snapshot
// changes nothing.
tasks::TaskRecord complete_interactive_task(tasks::TaskStore& store, const std::string& task_id,
                                            const nlohmann::json& snapshot);

// The record brought up to date with the background shell still in the registry (an
// interactive session's record is completed from its final snapshot instead). Throws
// "[NOT_FOUND] shell task <id> was not found".
tasks::TaskRecord refresh_shell_task_record(tasks::TaskStore& store, const std::string& task_id);

// The record of a live shell that this call may continue (its space and session); throws
// "[NOT_FOUND] shell task <id> was not found" for any other, and the store's read errors.
tasks::TaskRecord visible_shell_task_record(const ShellTaskContext& context, const std::string& task_id);

bool is_finished_task(const tasks::TaskRecord& record);
// The answer to a call naming a finished shell task.
ToolOutput shell_task_record_result(const tasks::TaskRecord& record);

}  // namespace vq::tool::shell
