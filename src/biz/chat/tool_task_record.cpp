#include "biz/chat/tool_task_record.hpp"

#include <array>

#include "biz/chat/tool_calls.hpp"
#include "biz/tasks/task_submitter.hpp"
#include "common/log/log.hpp"
#include "common/util/time.hpp"
#include "infra/task_records/task_files.hpp"
#include "infra/task_records/task_store.hpp"

namespace vq::chat {

namespace {

using njson = nlohmann::json;

constexpr std::string_view kTarget = "velquined_biz::tool_execution";
constexpr std::size_t kInlineViewBytes = 16384;
constexpr std::array<const char*, 9> kCopiedMembers = {"path",     "files",   "stdout",     "stderr",   "content",
                                                       "exitCode", "taskRef", "summary", "outputPath"};

std::string json_text(const njson& v) { return v.dump(-1, ' ', false, njson::error_handler_t::replace); }

const njson* member(const njson& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::optional<njson> record_tool_task(tasks::TaskStore& store, std::string_view tool_id,
                                      const std::optional<std::string>& root,
                                      const std::optional<ToolTaskCallContext>& context, const ToolOutput& output) {
  const njson& value = output.value;
  if (is_task_list_or_wait(tool_id)) return std::nullopt;
  if (is_task_result_value(value)) {
    const auto& mode = value["mode"].get_ref<const std::string&>();
    if (mode == "async" || mode == "interactive") return std::nullopt;
  }
  const std::int64_t now = unix_ms();
  const std::string task_id = tasks::new_task_id(now);

  std::string text;
  std::optional<std::string> error;
  if (output.ok) {
    text = json_text(value);
  } else {
    error = output.message.value_or("tool execution failed");
    if (value.is_object() && !value.empty()) {
      njson shown = value;
      if (!shown.contains("error")) shown["error"] = *error;
      text = json_text(shown);
    } else {
      text = *error;
    }
  }

  tasks::Preview preview;
  if (const njson* p = member(value, "preview"); p && p->is_string()) {
    const auto& given = p->get_ref<const std::string&>();
    preview = tasks::build_text_preview(given);
    const njson* lines = member(value, "lineCount");
    const njson* bytes = member(value, "byteCount");
    preview.line_count = lines && lines->is_number_unsigned() ? lines->get<std::uint64_t>() : preview.line_count;
    preview.byte_count = bytes && bytes->is_number_unsigned() ? bytes->get<std::uint64_t>() : text.size();
    if (const njson* t = member(value, "truncated"); t && *t == true) preview.truncated = true;
  } else {
    preview = tasks::build_text_preview(text);
  }
  const bool large = preview.truncated || text.size() > kInlineViewBytes;
  const njson* given_validation = member(value, "validation");
  const njson validation = given_validation && !given_validation->is_null()
                               ? *given_validation
                               : njson{{"passed", true}, {"checks", njson::array()}};
  const njson* given_artifacts = member(value, "artifacts");
  const njson artifacts = given_artifacts && given_artifacts->is_array() ? *given_artifacts : njson::array();

  njson view = {{"taskId", task_id},
                {"tool", tool_id},
                {"mode", "sync"},
                {"status", output.ok ? "completed" : "failed"},
                {"preview", preview.text},
                {"lineCount", preview.line_count},
                {"byteCount", preview.byte_count},
                {"artifacts", artifacts},
                {"validation", validation},
                {"error", error ? njson(*error) : njson(nullptr)}};
  bool compact = large;
  if (!large) {
    for (const char* name : kCopiedMembers)
      if (const njson* m = member(value, name)) view[name] = *m;
    view["data"] = value;
    view["truncated"] = false;
    compact = json_text(view).size() > kInlineViewBytes;
  }
  if (compact) {
    for (const char* name : kCopiedMembers) view.erase(name);
    view["data"] = nullptr;
    view["truncated"] = true;
    view["readHint"] = "@velquine.core:task.read({\"taskId\": " + njson(task_id).dump() + "}) 读取完整输出";
    if (!context) view["outputPath"] = "/api/v1/tasks/output?taskId=" + task_id;
    view["validation"] = validation;
    view["artifacts"] = artifacts;
  }

  tasks::TaskRecord record;
  record.task_id = task_id;
  record.tool_id = std::string(tool_id);
  record.executor_id = std::string(tool_id);
  record.execution_mode = tasks::ExecutionMode::sync;
  if (root) record.input = njson{{"root", *root}};
  record.created_at_unix_ms = now;
  record.updated_at_unix_ms = now;
  record.started_at_unix_ms = now;
  record.finished_at_unix_ms = now;
  record.status = output.ok ? tasks::TaskStatus::completed : tasks::TaskStatus::failed;
  record.output = preview;
  // A large value lives in the stream files only, as a spilled asynchronous result does; the
  // task keeps the validation and artifacts the view showed, so that task.read shows them too.
  njson kept = compact ? njson{{"validation", validation}, {"artifacts", artifacts}} : value;
  if (!compact && kept.is_object()) kept["validation"] = validation;
  record.result = tasks::TaskResult{std::move(kept), {}};
  if (error) record.error = tasks::TaskError{"TOOL_FAILED", *error};
  if (context) {
    record.origin = tasks::TaskOrigin{"session", context->session_id,
                                      njson{{"turnId", context->turn_id}, {"callId", context->call_id}}};
  }
  try {
    const auto& data_dir = store.data_root();
    tasks::prepare_task_record_dirs(tasks::task_record_path(data_dir, task_id));
    tasks::write_task_file_atomically(tasks::resolve_task_stream_path(data_dir, task_id, "output"), text);
    for (const char* stream : {"stdout", "stderr"}) {
      if (const njson* s = member(value, stream); s && s->is_string())
        tasks::write_task_file_atomically(tasks::resolve_task_stream_path(data_dir, task_id, stream),
                                          s->get_ref<const std::string&>());
    }
    store.create(record);
  } catch (const std::exception& e) {
    log::warn(kTarget, "failed to persist tool task", {{"error", e.what()}, {"task_id", task_id}});
    return std::nullopt;
  }
  return view;
}

}  // namespace vq::chat
