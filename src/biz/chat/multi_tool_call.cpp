#include "biz/chat/multi_tool_call.hpp"

#include <chrono>

#include "biz/chat/resource_metadata.hpp"
#include "biz/tool/tool_labels.hpp"
#include "common/json/read.hpp"
#include "common/util/unicode.hpp"

namespace vq::chat {

namespace {

using njson = nlohmann::json;

const njson* first_present(const njson& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return nullptr;
  for (const char* name : names)
    if (auto it = object.find(name); it != object.end()) return &*it;
  return nullptr;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

bool is_multi_tool_wrapper(std::string_view name) {
  if (name.starts_with("functions.")) name.remove_prefix(10);
  return name == "multi_tool_call" || name == "multi_tool_use.parallel" || name == "multi_tool_use" ||
         name == "parallel";
}

std::variant<std::vector<InnerToolCall>, std::string> expand_multi_tool_call(const std::string& wrapper_call_id,
                                                                             const njson& arguments,
                                                                             const model::ToolNameCodec& codec) {
  const njson* list = first_present(arguments, {"tool_uses", "calls", "tools"});
  if (list && !list->is_array()) list = nullptr;
  if (!list && arguments.is_array()) list = &arguments;
  if (!list) return std::string("multi_tool_call missing tool_uses or calls array in arguments");
  std::vector<InnerToolCall> calls;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const njson& item = (*list)[i];
    const njson* raw = first_present(item, {"recipient_name", "name", "tool", "function"});
    const std::string name(raw && raw->is_string() ? trim(raw->get_ref<const std::string&>()) : std::string_view());
    if (name.empty()) continue;
    InnerToolCall call;
    call.name = model::decode_tool_name(name, codec);
    const njson* args = first_present(item, {"parameters", "arguments", "args", "input"});
    if (!args) {
      call.arguments = njson::object();
    } else if (args->is_string()) {
      njson parsed = vq::json::parse_value_or_discarded(args->get_ref<const std::string&>());
      call.arguments = parsed.is_discarded() ? *args : std::move(parsed);
    } else {
      call.arguments = *args;
    }
    if (const njson* p = first_present(call.arguments, {"path"}); p && p->is_string()) {
      call.path = p->get<std::string>();
    } else if (const njson* f = first_present(call.arguments, {"file"}); f && f->is_string()) {
      call.path = f->get<std::string>();
    }
    const njson* id = first_present(item, {"id"});
    call.id = id && id->is_string() ? id->get<std::string>() : wrapper_call_id + "_" + std::to_string(i);
    calls.push_back(std::move(call));
  }
  return calls;
}

rt::Task<ToolCallRecord> run_multi_tool_call(StepToolHandles handles, PreparedToolCall wrapper) {
  const auto started = std::chrono::steady_clock::now();
  ToolCallRecord record;
  const auto codec = model::build_tool_name_codec(offered_definitions(handles));
  auto expanded = expand_multi_tool_call(wrapper.call_id, wrapper.arguments, codec);
  if (auto* failure = std::get_if<std::string>(&expanded)) {
    record.output = tool_output_error(*failure, njson::object());
    record.duration_ms = elapsed_ms(started);
    co_return record;
  }
  const auto& inner = std::get<std::vector<InnerToolCall>>(expanded);
  std::vector<PreparedToolCall> calls;
  for (const auto& c : inner) {
    PreparedToolCall p;
    p.call_id = c.id;
    p.tool_id = c.name;
    p.arguments = c.arguments;
    p.path = c.path;
    p.display_name = tool::tool_display_name(c.name);
    calls.push_back(std::move(p));
  }
  announce_tool_calls(handles, calls);
  std::vector<rt::JoinHandle<ToolCallRecord>> running;
  running.reserve(calls.size());
  for (const auto& c : calls) running.push_back(rt::spawn(run_single_tool_call(handles, c)));
  auto joining = join_tool_calls(std::move(running));
  std::vector<ToolCallRecord> records = co_await std::move(joining);
  njson results = njson::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const auto& out = records[i].output;
    const auto facts = publish_tool_completion(handles, c, records[i], out.value);
    publish_team_member_completion(handles, c, out.ok, facts);
    njson entry = {{"toolCallId", c.call_id},
                   {"arguments", c.arguments},
                   {"status", out.ok ? "completed" : "failed"},
                   {"output", out.value},
                   {"toolName", c.tool_id},
                   {"durationMs", records[i].duration_ms},
                   {"path", facts.path},
                   {"success", out.ok},
                   {"bytes", facts.bytes},
                   {"sha256", facts.sha256 ? njson(*facts.sha256) : njson(nullptr)},
                   {"error", out.message ? njson(*out.message) : njson(nullptr)}};
    if ((c.tool_id == "@velquine.core:file.batch_write" || c.tool_id == "@velquine/core/file.batch_write") &&
        out.value.is_object() && out.value.contains("files")) {
      entry["files"] = out.value["files"];
    }
    if (c.tool_id == "@velquine.core:capability.propose" || c.tool_id == "@velquine/core/capability.propose") {
      entry["proposal"] = out.value;
    }
    results.push_back(std::move(entry));
    if (out.ok) build_resource_references(record.inner_resources, c.tool_id, out.value, facts.path, facts.bytes, facts.sha256);
    record.inner_diagnostics.push_back(njson{{"tool", c.tool_id},
                                             {"success", out.ok},
                                             {"output", out.value},
                                             {"error", out.message ? njson(*out.message) : njson(nullptr)}});
  }
  record.output = ToolOutput{std::nullopt, njson{{"results", std::move(results)}}, true};
  record.duration_ms = elapsed_ms(started);
  co_return record;
}

}  // namespace vq::chat
