#include "biz/tasks/task_view.hpp"

#include "domain/tool/vocabulary.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::tasks {

using nlohmann::json;

namespace {

constexpr std::string_view kResultHint =
    "需要完整结果时使用 taskId 调用 @velquine.core:task.read。展示资源时直接使用 artifacts[].uri，"
    "不要用 path 拼 file:// 或其他本地链接。";

std::optional<std::string> context_string(const TaskRecord& record, const char* key) {
  if (!record.origin || !record.origin->context.is_object()) return std::nullopt;
  const auto it = record.origin->context.find(key);
  if (it == record.origin->context.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json execution_ref(const TaskRecord& record) { return {{"kind", "execution"}, {"id", record.task_id}}; }

Preview result_preview(const TaskRecord& record) {
  if (record.output) return *record.output;
  const json& value = record.result->value;
  if (record.tool_id.find("shell") != std::string::npos && value.is_object()) {
    const auto it = value.find("stdout");
    if (it != value.end() && it->is_string()) return build_text_preview(it->get<std::string>());
  }
  if (value.is_string()) return build_text_preview(value.get<std::string>());
  return build_text_preview(value.dump());
}

}  // namespace

std::optional<std::string> task_call_id(const TaskRecord& record) {
  if (auto id = context_string(record, "callId")) return id;
  return context_string(record, "toolCallId");
}

json task_view_json(const TaskRecord& r) {
  json v = {{"execId", r.task_id},
            {"taskId", r.task_id},
            {"spaceId", r.space_id},
            {"toolId", r.tool_id},
            {"executorId", r.executor_id},
            {"status", task_status_name(r.status)},
            {"createdAtUnixMs", r.created_at_unix_ms},
            {"updatedAtUnixMs", r.updated_at_unix_ms}};
  if (r.started_at_unix_ms) v["startedAtUnixMs"] = *r.started_at_unix_ms;
  if (r.finished_at_unix_ms) v["finishedAtUnixMs"] = *r.finished_at_unix_ms;
  if (r.origin) v["origin"] = {{"kind", r.origin->kind}, {"id", r.origin->id}};
  if (r.error) v["error"] = task_error_json(r);
  if (auto call = task_call_id(r)) {
    v["callId"] = *call;
    v["toolCallId"] = *call;
  }
  v["executionRef"] = execution_ref(r);
  return v;
}

json task_error_json(const TaskRecord& r) {
  return write_error_object(r.error ? std::optional<ErrorObject>({r.error->code, r.error->message}) : std::nullopt);
}

json artifact_views(const std::vector<TaskArtifactRef>& artifacts) {
  json out = json::array();
  for (const auto& a : artifacts)
    out.push_back({{"uri", a.uri}, {"path", a.path}, {"name", a.name}, {"mimeType", a.mime_type}});
  return out;
}

json task_result_view(const TaskRecord& r) {
  const Preview p = result_preview(r);
  return {{"execId", r.task_id},
          {"taskId", r.task_id},
          {"preview", p.text},
          {"truncated", p.truncated},
          {"lineCount", p.line_count},
          {"byteCount", p.byte_count},
          {"resultUri", "task://" + r.task_id + "/result"},
          {"artifacts", artifact_views(r.result->artifacts)}};
}

json task_result_body(const TaskRecord& r, std::string_view event_id) {
  json body = {{"kind", "event"},
               {"source", "task"},
               {"eventType", "task.result"},
               {"systemKind", "task"},
               {"eventId", event_id},
               {"taskStatus", task_status_name(r.status)},
               {"toolId", r.tool_id},
               {"result", r.result ? task_result_view(r) : json(nullptr)},
               {"artifacts", r.result ? artifact_views(r.result->artifacts) : json::array()},
               {"error", task_error_json(r)},
               {"execId", r.task_id},
               {"taskId", r.task_id},
               {"executionRef", execution_ref(r)}};
  if (auto call = task_call_id(r)) {
    body["callId"] = *call;
    body["toolCallId"] = *call;
  }
  return body;
}

std::string task_result_message(const TaskRecord& r) {
  std::string text = "任务 " + r.task_id;
  switch (r.status) {
    case TaskStatus::unknown: text += " 提交结果未知，请核实；系统不会自动重新提交。"; break;
    case TaskStatus::completed: text += " 已完成。"; break;
    case TaskStatus::failed: text += " 失败：" + (r.error ? r.error->message : std::string()); break;
    default: text += " 状态为 " + std::string(task_status_name(r.status)) + "。"; break;
  }
  return text + "\n\n" + std::string(kResultHint);
}

}  // namespace vq::tasks
