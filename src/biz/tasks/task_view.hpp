#pragma once
// The JSON shapes in which a task is shown outside its store: the task view of every
// "task.updated" event and of the task API, the result view with its preview, the artifact
// view (root and absolute path stay hidden) and the body of a "task.result" delivery.
// Pure functions of a record.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/task_records/task_records.hpp"

namespace vq::tasks {

// The origin context's string "callId", else its string "toolCallId".
std::optional<std::string> task_call_id(const TaskRecord& record);

nlohmann::json task_view_json(const TaskRecord& record);
// The record's error as {"code", "message"}, or null without one.
nlohmann::json task_error_json(const TaskRecord& record);
// For a record with a result; the preview is the stored output or computed from the result.
nlohmann::json task_result_view(const TaskRecord& record);
nlohmann::json artifact_views(const std::vector<TaskArtifactRef>& artifacts);

// The metadata of the delivery message: kind, source, eventType, ..., toolCallId.
nlohmann::json task_result_body(const TaskRecord& record, std::string_view event_id);
// "任务 <id> 已完成。" and the others by status, then the fixed hint.
std::string task_result_message(const TaskRecord& record);

}  // namespace vq::tasks
