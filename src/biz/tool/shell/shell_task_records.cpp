#include "biz/tool/shell/shell_task_records.hpp"

#include <limits>

#include "biz/tool/shell/shell_messages.hpp"
#include "common/error.hpp"
#include "common/util/time.hpp"
#include "domain/tool/tool_ids.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::tool::shell {

using nlohmann::json;

namespace {

std::string not_found(const std::string& task_id) { return "[NOT_FOUND] shell task " + task_id + " was not found"; }

// Writes one stream log and names it as an "output" artefact of the record.
void record_stream(tasks::TaskStore& store, tasks::TaskRecord& record, const char* stream, const std::string& text) {
  const auto path = tasks::resolve_task_stream_path(store.data_root(), record.task_id, stream);
  tasks::write_task_file_atomically(path, text);
  if (!record.result) record.result = tasks::TaskResult{};
  record.result->artifacts.push_back(tasks::build_task_artifact_ref(
      record.task_id, record.result->artifacts.size(), path.parent_path(), path.filename().string(),
      "text/plain; charset=utf-8"));
}

}  // namespace

std::optional<ShellTaskContext> shell_task_context(const ShellToolState& state) {
  if (!state.task_store || !state.call_context || !state.call_context->session_id) return std::nullopt;
  return ShellTaskContext{state.task_store, *state.call_context};
}

void register_background_task(const ShellTaskContext& context, const std::string& task_id, tasks::ExecutionMode mode,
                              std::int64_t start_unix_ms, std::int64_t deadline_unix_ms) {
  tasks::TaskRecord record;
  record.task_id = task_id;
  record.space_id = context.space_id();
  record.tool_id = std::string(core_tool_id::kShellRun);
  record.executor_id = std::string(kShellLiveExecutor);
  record.execution_mode = mode;
  record.status = tasks::TaskStatus::running;
  record.input = json::object();
  // Those of the call's context that it has; the turn's space is the resource space.
  json origin_context = json::object();
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"turnId", &context.call.turn_id},   {"callId", &context.call.call_id},
      {"agentId", &context.call.agent_id}, {"teamId", &context.call.team_id},
      {"resourceSpaceId", &context.call.space_id}, {"workItemId", &context.call.work_item_id},
      {"goalId", &context.call.goal_id}};
  for (const auto& [key, value] : members)
    if (*value) origin_context[key] = **value;
  record.origin = tasks::TaskOrigin{"session", *context.call.session_id, std::move(origin_context)};
  record.created_at_unix_ms = record.updated_at_unix_ms = start_unix_ms;
  record.started_at_unix_ms = start_unix_ms;
  record.next_poll_unix_ms = start_unix_ms;
  record.deadline_unix_ms = deadline_unix_ms;
  context.store->create(record);
}

bool is_finished_task(const tasks::TaskRecord& record) {
  return record.status == tasks::TaskStatus::completed || record.status == tasks::TaskStatus::failed;
}

tasks::TaskRecord apply_shell_task_update(tasks::TaskStore& store, const std::string& task_id,
                                          const ShellTaskUpdate& update) {
  auto mutate = [&](tasks::TaskRecord& record) {
    if (is_finished_task(record)) return;
    const std::int64_t now = unix_ms();
    record.updated_at_unix_ms = now;
    record.status = update.status;
    record.result = tasks::TaskResult{update.value, {}};
    std::string preview;
    for (const auto& [stream, text] : update.streams) {
      record_stream(store, record, stream.c_str(), text);
      if (preview.empty()) preview = text;
    }
    record.output = tasks::build_text_preview(preview);
    if (update.preview_truncated) record.output->truncated = true;
    record.error = update.error;
    if (is_finished_task(record)) record.finished_at_unix_ms = now;
  };
  try {
    return store.update(task_id, mutate);
  } catch (const Error& e) {
    if (std::string_view(e.what()).starts_with("[NOT_FOUND]")) throw Error(not_found(task_id));
    throw;
  }
}

tasks::TaskRecord persist_background_shell(tasks::TaskStore& store, const BackgroundShellStatus& status) {
  ShellTaskUpdate update;
  const std::string code = background_shell_status_code(status);
  update.status = code == "running"     ? tasks::TaskStatus::running
                  : code == "completed" ? tasks::TaskStatus::completed
                                        : tasks::TaskStatus::failed;
  update.value = background_shell_status_json(status);
  if (update.status == tasks::TaskStatus::failed)
    update.error = tasks::TaskError{status.timed_out ? "SHELL_TIMEOUT" : "SHELL_EXIT_FAILED",
                                    background_shell_failure_text(status)};
  update.streams = {{"stdout", status.stdout_text}, {"stderr", status.stderr_text}};
  return apply_shell_task_update(store, status.task_id, update);
}

tasks::TaskRecord complete_interactive_task(tasks::TaskStore& store, const std::string& task_id,
                                            const nlohmann::json& snapshot) {
  if (!snapshot.is_object() || snapshot.value("running", true)) {
    auto record = store.get(task_id);
    if (!record) throw Error(not_found(task_id));
    return *record;
  }
  ShellTaskUpdate update;
  const json code = snapshot.value("exitCode", json());
  update.status = code == 0 ? tasks::TaskStatus::completed : tasks::TaskStatus::failed;
  if (update.status == tasks::TaskStatus::failed)
    update.error = tasks::TaskError{"SHELL_EXIT_FAILED",
                                    "PTY process exited with code " + (code.is_number() ? code.dump() : "-1")};
  update.value = snapshot;
  update.value.erase("screen");
  update.value.erase("logs");
  // "output" and "screen" both hold the screen text; the preview is taken from it and is cut
  // also when the log lost its oldest bytes.
  const std::string screen = snapshot.value("screen", "");
  update.streams = {{"output", screen}, {"screen", screen}, {"logs", snapshot.value("logs", "")}};
  update.preview_truncated = snapshot.value("logsTruncated", false);
  return apply_shell_task_update(store, task_id, update);
}

tasks::TaskRecord refresh_shell_task_record(tasks::TaskStore& store, const std::string& task_id) {
  auto record = store.get(task_id);
  if (!record) throw Error("[NOT_FOUND] shell task " + task_id + " was not found");
  if (is_finished_task(*record) || record->execution_mode != tasks::ExecutionMode::async) return *record;
  auto shell = lookup_background_shell(task_id);
  if (!shell) return *record;
  return persist_background_shell(store, shell->status());
}

tasks::TaskRecord visible_shell_task_record(const ShellTaskContext& context, const std::string& task_id) {
  // A read failure (an id that names no task folder, a broken record) is the caller's answer.
  const std::optional<tasks::TaskRecord> record = context.store->get(task_id);
  if (!record || record->executor_id != kShellLiveExecutor || record->space_id != context.space_id() ||
      tasks::origin_session_id(*record) != context.call.session_id)
    throw Error(not_found(task_id));
  return *record;
}

ToolOutput shell_task_record_result(const tasks::TaskRecord& record) {
  json value{{"taskId", record.task_id},
             {"status", std::string(tasks::task_status_name(record.status))},
             {"mode", std::string(tasks::execution_mode_name(record.execution_mode))},
             {"preview", record.output ? json(record.output->text) : json(nullptr)},
             {"truncated", record.output && record.output->truncated},
             {"running", false}};
  if (record.result && record.result->value.is_object() && record.result->value.contains("exitCode"))
    value["exitCode"] = record.result->value["exitCode"];
  if (record.error) return tool_output_error(record.error->message, std::move(value));
  return ToolOutput{std::nullopt, std::move(value), true};
}

}  // namespace vq::tool::shell
