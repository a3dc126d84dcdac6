#include "biz/chat/tool_calls.hpp"

#include <chrono>

#include "biz/chat/multi_tool_call.hpp"
#include "biz/chat/resource_metadata.hpp"
#include "biz/chat/tool_task_record.hpp"
#include "biz/chat/turn_message.hpp"
#include "biz/tool/recall_tool_provider.hpp"
#include "biz/tool/tool_invoke.hpp"
#include "biz/tool/tool_labels.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "domain/team/media_team_members.hpp"
#include "domain/tool/analytics_tool_names.hpp"

namespace vq::chat {

namespace {

using njson = nlohmann::json;

constexpr std::string_view kTarget = "velquined::chat";

std::string json_text(const njson& v) { return v.dump(-1, ' ', false, njson::error_handler_t::replace); }

njson opt_text(const std::optional<std::string>& s) { return s ? njson(*s) : njson(nullptr); }

njson step_keys(const StepToolHandles& h) {
  return njson{{"sessionId", h.session_id}, {"turnId", h.turn_id},         {"threadId", h.session_id},
               {"runId", h.turn_id},        {"stepIndex", h.step_index},   {"agentId", opt_text(h.agent_id)}};
}

// Lines split at "\n"; a trailing empty piece is not a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// "team_member_activity" when the call belongs to a member of the media content team; the
// activity's own keys (action, status, ...) come from the caller.
void publish_team_member_activity(const StepToolHandles& h, const PreparedToolCall& c, njson activity) {
  const auto member = team::media_team_member_for_tool(c.tool_id, json_text(c.arguments));
  if (!member) return;
  njson payload = step_keys(h);
  payload["memberId"] = member->id;
  payload["memberName"] = member->name;
  payload["toolName"] = c.tool_id;
  payload.update(activity);
  h.publish("team_member_activity", payload);
}

bool is_ask_tool(std::string_view id) {
  auto ends = [&](std::string_view s) { return id.size() >= s.size() && id.substr(id.size() - s.size()) == s; };
  return id == "@velquine.core:ask" || id == "ask" || ends(":ask") || ends("/ask");
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

rt::Task<ToolCallRecord> run_model_tool_call(StepToolHandles handles, PreparedToolCall call) {
  if (call.argument_error) {
    ToolCallRecord record;
    record.output = tool_output_error(*call.argument_error, njson::object());
    co_return record;
  }
  if (is_multi_tool_wrapper(call.tool_id)) co_return co_await run_multi_tool_call(std::move(handles), std::move(call));
  co_return co_await run_single_tool_call(std::move(handles), std::move(call));
}

}  // namespace

const std::vector<ToolDefinition>& offered_definitions(const StepToolHandles& handles) {
  static const std::vector<ToolDefinition> none;
  return handles.definitions ? *handles.definitions : none;
}

rt::Task<ToolCallRecord> run_single_tool_call(StepToolHandles handles, PreparedToolCall call) {
  ToolCallRecord record;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> error;
  try {
    if (!handles.provider) throw Error("[UNAVAILABLE] no tool provider for this turn");
    tool::ToolCallContext context;
    context.session_id = handles.session_id;
    context.turn_id = handles.turn_id;
    context.call_id = call.call_id;
    context.workspace_root = handles.workspace_root;
    context.shared_asset_root = handles.shared_asset_root;
    context.project_id = handles.project_id;
    context.agent_id = handles.agent_id;
    context.team_id = handles.team_id;
    context.space_id = handles.space_id;
    context.text_provider = handles.text_provider;
    context.text_model = handles.text_model;
    if (handles.recall) {
      auto bound = handles.recall->bind(std::move(context));
      auto running = bound->execute(call.tool_id, call.arguments);
      record.output = co_await std::move(running);
    } else {
      auto running = execute_tool_call(handles.provider, std::move(context), call.tool_id, call.arguments);
      record.output = co_await std::move(running);
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    error = e.what();
  }
  if (error) record.output = tool_output_error("Tool execution error: " + *error, njson::object());
  record.duration_ms = elapsed_ms(started);
  co_return record;
}

rt::Task<std::vector<ToolCallRecord>> record_tool_tasks(StepToolHandles handles, std::vector<PreparedToolCall> calls,
                                                        std::vector<ToolCallRecord> records) {
  if (!handles.task_store) co_return records;
  std::optional<std::string> root;
  if (handles.workspace_root) root = handles.workspace_root->string();
  for (std::size_t i = 0; i < calls.size() && i < records.size(); ++i) {
    auto job = [store = handles.task_store, tool = calls[i].tool_id, root,
                context = ToolTaskCallContext{handles.session_id, handles.turn_id, calls[i].call_id},
                output = records[i].output] { return record_tool_task(*store, tool, root, context, output); };
    auto recording = rt::spawn_blocking(std::move(job));
    records[i].task_view = co_await std::move(recording);
  }
  co_return records;
}

ToolResultFacts publish_tool_completion(const StepToolHandles& handles, const PreparedToolCall& c,
                                        const ToolCallRecord& record, const njson& value) {
  const auto& out = record.output;
  ToolResultFacts facts{primary_result_path(out.value, c.path), result_byte_count(out.value), result_sha256(out.value)};
  log::info(kTarget, "tool call completed", {{"tool", c.tool_id}, {"success", out.ok}, {"duration_ms", record.duration_ms}});
  if (handles.drafts) {
    handles.drafts->complete_tool_call(handles.session_id, handles.turn_id, c.call_id, c.tool_id, out.ok, out.message,
                                       value);
  }
  njson payload = step_keys(handles);
  payload["toolCallId"] = c.call_id;
  payload["toolName"] = c.tool_id;
  payload["toolCallName"] = c.tool_id;
  payload["toolDisplayName"] = c.display_name;
  payload["durationMs"] = record.duration_ms;
  payload["path"] = facts.path;
  payload["bytes"] = facts.bytes;
  payload["sha256"] = opt_text(facts.sha256);
  payload["status"] = out.ok ? "success" : "fail";
  payload["content"] = value;
  payload["output"] = value;
  payload["isError"] = !out.ok;
  payload["error"] = opt_text(out.message);
  handles.publish("tool_completed", payload);
  if (out.ok && (c.tool_id == "@velquine.core:agent.profile.update" ||
                 c.tool_id == "@velquine/core/agent.profile.update")) {
    handles.publish("agent.profile.updated", njson{{"sessionId", handles.session_id},
                                                   {"turnId", handles.turn_id},
                                                   {"agentId", opt_text(handles.agent_id)},
                                                   {"output", value}});
  }
  return facts;
}

void publish_team_member_completion(const StepToolHandles& handles, const PreparedToolCall& call, bool ok,
                                    const ToolResultFacts& facts) {
  publish_team_member_activity(handles, call,
                               njson{{"action", "tool_completed"},
                                     {"path", facts.path},
                                     {"status", ok ? "completed" : "failed"},
                                     {"bytes", facts.bytes}});
}

std::string primary_result_path(const njson& value, const std::string& fallback) {
  if (!value.is_object()) return fallback;
  if (auto it = value.find("path"); it != value.end() && it->is_string()) return it->get<std::string>();
  if (auto it = value.find("files"); it != value.end() && it->is_array() && !it->empty()) {
    const auto& first = it->front();
    if (first.is_object()) {
      if (auto p = first.find("path"); p != first.end() && p->is_string()) return p->get<std::string>();
    }
  }
  return fallback;
}

std::uint64_t result_byte_count(const njson& value) {
  if (!value.is_object()) return 0;
  for (const char* key : {"bytes_written", "bytes_read", "total_bytes_written"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    return it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  }
  return 0;
}

std::optional<std::string> result_sha256(const njson& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("sha256");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_task_list_or_wait(std::string_view tool_id) {
  return tool_id == "@velquine.core:task.list" || tool_id == "@velquine.core:task.wait";
}

bool is_task_result_value(const njson& value) {
  if (!value.is_object()) return false;
  auto task = value.find("taskId");
  auto mode = value.find("mode");
  auto status = value.find("status");
  if (task == value.end() || !task->is_string() || task->get_ref<const std::string&>().empty()) return false;
  if (mode == value.end() || !mode->is_string()) return false;
  const auto& m = mode->get_ref<const std::string&>();
  if (m != "sync" && m != "async" && m != "interactive") return false;
  return status != value.end() && status->is_string();
}

std::string shape_tool_message(const ToolOutput& output, const njson& value, std::string_view tool_id,
                               const ToolLimits& limits) {
  if (is_task_result_value(value)) return json_text(value);
  if (output.ok && is_task_list_or_wait(tool_id)) return json_text(value);

  std::string text;
  if (value.is_object() && value.contains("stdout") && value["stdout"].is_string()) {
    text = value["stdout"].get<std::string>();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    text = json_text(value);
  }
  const auto lines = split_lines(text);
  const std::uint64_t max_lines = limits.result_preview_lines;
  const std::uint64_t max_bytes = limits.result_inline_max_bytes;
  if (text.size() > max_bytes || lines.size() > max_lines) {
    const std::size_t first = lines.size() > max_lines ? lines.size() - static_cast<std::size_t>(max_lines) : 0;
    std::string kept;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i != first) kept += '\n';
      kept += lines[i];
    }
    if (kept.size() > max_bytes) {
      std::size_t cut = kept.size() - static_cast<std::size_t>(max_bytes);
      // Never split a character: the cut moves on to the next character's first byte.
      while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) ++cut;
      const std::string_view head(kept.data(), cut);
      kept = "… 前面还有 " + std::to_string(split_lines(head).size()) + " 行 / " + std::to_string(cut) + " 字节\n" +
             kept.substr(cut);
    }
    njson envelope = {{"status", output.ok ? "success" : "fail"},
                      {"preview", kept},
                      {"truncated", true},
                      {"lineCount", lines.size()},
                      {"byteCount", text.size()}};
    return json_text(envelope);
  }
  if (output.ok) return json_text(value);
  if (value.is_object() && output.message) {
    njson shown = value;
    if (!shown.contains("error")) shown["error"] = *output.message;
    return json_text(shown);
  }
  return output.message.value_or("tool execution failed");
}

rt::Task<ToolOutput> execute_tool_call(std::shared_ptr<const tool::CoreToolRegistry> provider,
                                       tool::ToolCallContext context, std::string tool_id, njson arguments) {
  // The registry always binds, so the tools that need a trusted session run with this call's context.
  auto bound = provider->bind(std::move(context));
  auto running = bound->execute(std::move(tool_id), std::move(arguments));
  co_return co_await std::move(running);
}

std::vector<PreparedToolCall> prepare_tool_calls(std::vector<ModelToolCall>& calls, const model::ToolNameCodec& codec) {
  std::vector<PreparedToolCall> prepared;
  prepared.reserve(calls.size());
  for (auto& call : calls) {
    const std::string decoded = model::decode_tool_name(call.name, codec);
    call.name = is_task_list_or_wait(decoded) ? decoded : analytics::current_tool_id(decoded);
    PreparedToolCall p;
    p.call_id = call.id;
    p.tool_id = call.name;
    const std::string_view text = trim(call.arguments);
    if (text.empty()) {
      p.arguments = njson::object();
    } else {
      try {
        p.arguments = vq::json::parse_value(text);
      } catch (const vq::json::Error& e) {
        p.argument_error = std::string("[INVALID_ARGUMENT] malformed JSON arguments: ") + e.what() +
                           " (check truncation or escaping)";
        p.arguments = njson{{"malformedArguments", call.arguments}};
      }
    }
    if (!p.argument_error) {
      // A tool.invoke call runs as the call of its target.
      if (auto target = tool::unwrap_tool_invoke_call(p.tool_id, p.arguments)) {
        p.tool_id = std::move(target->first);
        p.arguments = std::move(target->second);
      }
    }
    if (p.arguments.is_object()) {
      if (auto it = p.arguments.find("path"); it != p.arguments.end() && it->is_string()) {
        p.path = it->get<std::string>();
      } else if (auto f = p.arguments.find("file"); f != p.arguments.end() && f->is_string()) {
        p.path = f->get<std::string>();
      }
    }
    p.display_name = tool::tool_display_name(p.tool_id);
    prepared.push_back(std::move(p));
  }
  return prepared;
}

void announce_tool_calls(const StepToolHandles& handles, const std::vector<PreparedToolCall>& calls) {
  for (const auto& c : calls) {
    if (handles.drafts) {
      handles.drafts->record_tool_call(handles.session_id, handles.turn_id, c.call_id, c.tool_id, c.arguments);
    }
    njson payload = step_keys(handles);
    payload["toolCallId"] = c.call_id;
    payload["toolName"] = c.tool_id;
    payload["toolCallName"] = c.tool_id;
    payload["toolDisplayName"] = c.display_name;
    payload["parentMessageId"] = "msg-" + handles.turn_id;
    payload["path"] = c.path;
    payload["arguments"] = c.arguments;
    payload["status"] = "started";
    handles.publish("tool_started", payload);
    publish_team_member_activity(handles, c, njson{{"action", "tool_started"}, {"path", c.path}, {"status", "in_progress"}});
  }
}

std::vector<rt::JoinHandle<ToolCallRecord>> start_tool_calls(const StepToolHandles& handles,
                                                             const std::vector<PreparedToolCall>& calls) {
  std::vector<rt::JoinHandle<ToolCallRecord>> running;
  running.reserve(calls.size());
  for (const auto& c : calls) running.push_back(rt::spawn(run_model_tool_call(handles, c)));
  return running;
}

rt::Task<std::vector<ToolCallRecord>> join_tool_calls(std::vector<rt::JoinHandle<ToolCallRecord>> running) {
  std::vector<ToolCallRecord> records;
  records.reserve(running.size());
  for (auto& r : running) {
    auto joining = r.join();
    records.push_back(co_await std::move(joining));
  }
  co_return records;
}

CompletedToolCalls complete_tool_calls(const StepToolHandles& handles, const std::vector<PreparedToolCall>& calls,
                                       const std::vector<ToolCallRecord>& records, std::vector<njson>& resources) {
  CompletedToolCalls done;
  const ToolLimits limits = handles.provider && handles.provider->limits() ? *handles.provider->limits() : ToolLimits{};
  for (std::size_t i = 0; i < calls.size() && i < records.size(); ++i) {
    const auto& c = calls[i];
    const auto& out = records[i].output;
    // The task view stands in for the tool's value; the result facts come from the tool's own.
    const njson& value = records[i].task_view ? *records[i].task_view : out.value;
    if (out.ok && is_ask_tool(c.tool_id)) done.ask_requested = true;
    const auto facts = publish_tool_completion(handles, c, records[i], value);
    const std::string& path = facts.path;
    const std::uint64_t bytes = facts.bytes;
    const auto& sha = facts.sha256;
    if (const auto& view = records[i].task_view) {
      auto member = [&](const char* name) { return view->contains(name) ? (*view)[name] : njson(nullptr); };
      handles.publish("task.completed", njson{{"sessionId", handles.session_id},
                                              {"turnId", handles.turn_id},
                                              {"toolCallId", c.call_id},
                                              {"taskId", member("taskId")},
                                              {"tool", member("tool")},
                                              {"mode", member("mode")},
                                              {"status", member("status")},
                                              {"preview", member("preview")},
                                              {"validation", member("validation")},
                                              {"artifacts", member("artifacts")}});
    }
    publish_team_member_completion(handles, c, out.ok, facts);

    const std::string content = shape_tool_message(out, value, c.tool_id, limits);
    ModelMessage message;
    message.role = "tool";
    message.content = content;
    message.toolCallId = c.call_id;
    done.tool_messages.push_back(std::move(message));

    njson shown = vq::json::parse_value_or_discarded(content);
    if (shown.is_discarded()) shown = content;
    std::uint64_t schema_tokens = estimate_text_tokens(c.tool_id);
    for (const auto& d : offered_definitions(handles)) {
      if (d.name != c.tool_id) continue;
      const std::string list = serialize_tool_definitions_json({d});  // "[" definition "]"
      schema_tokens = estimate_text_tokens(std::string_view(list).substr(1, list.size() - 2));
      break;
    }
    const std::uint64_t argument_tokens = estimate_text_tokens(json_text(c.arguments));
    const std::uint64_t result_tokens = estimate_text_tokens(json_text(shown));
    const bool truncated = shown.is_object() && shown.contains("truncated") && shown["truncated"] == true;
    njson entry = {{"toolCallId", c.call_id},
                   {"arguments", c.arguments},
                   {"status", out.ok ? "success" : "fail"},
                   {"output", truncated ? shown : value},
                   {"toolName", c.tool_id},
                   {"durationMs", records[i].duration_ms},
                   {"path", path},
                   {"bytes", bytes},
                   {"sha256", opt_text(sha)},
                   {"success", out.ok},
                   {"error", opt_text(out.message)},
                   {"contextTokens", schema_tokens + argument_tokens + result_tokens},
                   {"schemaTokens", schema_tokens},
                   {"argumentTokens", argument_tokens},
                   {"resultTokens", result_tokens}};
    if ((c.tool_id == "@velquine.core:file.batch_write" || c.tool_id == "@velquine/core/file.batch_write") &&
        out.value.is_object() && out.value.contains("files")) {
      entry["files"] = out.value["files"];
    }
    if (c.tool_id == "@velquine.core:capability.propose" || c.tool_id == "@velquine/core/capability.propose") {
      entry["proposal"] = value;
    }
    done.diagnostics.push_back(std::move(entry));
    for (const auto& d : records[i].inner_diagnostics) done.diagnostics.push_back(d);
    if (out.ok) build_resource_references(resources, c.tool_id, out.value, path, bytes, sha);
    for (const auto& r : records[i].inner_resources) upsert_resource_reference(resources, r);
  }
  return done;
}

}  // namespace vq::chat
