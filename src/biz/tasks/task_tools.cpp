#include "biz/tasks/task_tools.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "biz/tasks/task_view.hpp"
#include "biz/tool/shell/background_shells.hpp"
#include "biz/tool/shell/pty_session.hpp"
#include "common/json/strict.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/vocabulary.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::tasks {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 8192;
constexpr std::size_t kPageBytes = 16384;
constexpr std::uint64_t kMaxWaitMs = 120000;
constexpr std::array<std::string_view, 7> kStatuses = {"queued",    "starting",  "running", "awaiting_input",
                                                       "unknown",   "completed", "failed"};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool visible(const TaskRecord& r, const tool::ToolCallContext& ctx) { return task_visible_to_context(ctx, r); }

std::string effective_status(const TaskRecord& r) {
  if (!is_terminal(r.status) && r.progress && r.progress->is_object()) {
    const auto it = r.progress->find("awaitingInput");
    if (it != r.progress->end() && it->is_boolean() && it->get<bool>()) return "awaiting_input";
  }
  return std::string(task_status_name(r.status));
}

std::optional<std::string> task_text(const TaskRecord& r) {
  if (r.result && r.result->value.is_string()) return r.result->value.get<std::string>();
  if (r.error) return r.error->message;
  return std::nullopt;
}

json summary(const TaskRecord& r) {
  json preview = nullptr;
  if (r.output) preview = r.output->text;
  else if (auto text = task_text(r)) preview = build_text_preview(*text).text;
  return {{"taskId", r.task_id},
          {"tool", r.tool_id},
          {"mode", execution_mode_name(r.execution_mode)},
          {"status", effective_status(r)},
          {"preview", preview},
          {"truncated", r.output ? r.output->truncated : false},
          {"createdAtUnixMs", r.created_at_unix_ms},
          {"updatedAtUnixMs", r.updated_at_unix_ms}};
}

// What the record itself can serve of a stream whose file is missing.
std::optional<std::string> record_stream_text(const TaskRecord& r, std::string_view stream) {
  if (stream == "output") {
    if (r.result) return r.result->value.is_string() ? r.result->value.get<std::string>() : r.result->value.dump();
    return task_text(r);
  }
  if (stream == "screen") return r.progress ? std::optional<std::string>(r.progress->dump()) : std::nullopt;
  if (r.result && r.result->value.is_object()) {
    const auto it = r.result->value.find(std::string(stream));
    if (it != r.result->value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string shown(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A refusal whose failed output carries details the model can act on.
class DetailedRefusal : public Error {
 public:
  DetailedRefusal(std::string text, json details) : Error(std::move(text)), details_(std::move(details)) {}
  const json& details() const noexcept { return details_; }

 private:
  json details_;
};

// `mode`: absent, or an execution mode; a refusal names the modes under "allowed". A present
// null is a value like any other, and refused.
std::optional<std::string> mode_argument(const json& args) {
  const auto it = args.find("mode");
  if (it == args.end()) return std::nullopt;
  json allowed = write_execution_modes();
  if (it->is_string() && std::find(allowed.begin(), allowed.end(), *it) != allowed.end()) return it->get<std::string>();
  throw DetailedRefusal(invalid_mode_message(shown(*it)), json{{"allowed", std::move(allowed)}});
}

// `status`: absent, or one of kStatuses (null refused, as for `mode`).
std::optional<std::string> status_argument(const json& args) {
  const auto it = args.find("status");
  if (it == args.end()) return std::nullopt;
  if (it->is_string()) {
    const auto& v = it->get_ref<const std::string&>();
    if (std::find(kStatuses.begin(), kStatuses.end(), v) != kStatuses.end()) return v;
  }
  std::string names;
  for (auto a : kStatuses) names += (names.empty() ? "" : "|") + std::string(a);
  fail("INVALID_ARGUMENT", "invalid status '" + shown(*it) + "'; allowed: " + names);
}

// A non-negative JSON integer. One of 2^63 or more is held as unsigned: large, not negative.
std::optional<std::uint64_t> unsigned_argument(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return vq::json::unsigned_value(*it);
}

json definition_schema(json properties, json required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

json read_properties() {
  return {{"taskId", {{"type", "string"}}},
          {"stream", {{"type", "string"}, {"enum", {"output", "stdout", "stderr", "screen", "logs"}}}},
          {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "Zero-based starting line."}}},
          {"byteOffset",
           {{"type", "integer"},
            {"minimum", 0},
            {"description", "Resume using nextByteOffset when a page ends within a long line."}}},
          {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 2000}}}};
}

std::vector<ToolDefinition> all_definitions() {
  json wait = read_properties();
  wait["timeout_ms"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxWaitMs}};
  wait["until"] = {{"type", "string"}, {"enum", {"completed", "awaiting_input", "output"}}};
  return {
      {std::string(kTaskListTool), "List recent tasks visible to the current session.",
       definition_schema({{"mode", {{"type", "string"}, {"enum", write_execution_modes()}}},
                          {"status",
                           {{"type", "string"},
                            {"enum", {"queued", "starting", "running", "awaiting_input", "unknown", "completed",
                                      "failed"}}}},
                          {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}},
                         json::array())},
      {std::string(kTaskReadTool),
       "Read a task's status, artifacts, and paginated output. Continue with nextOffset or nextByteOffset.",
       definition_schema(read_properties(), json::array({"taskId"}))},
      {std::string(kTaskWaitTool),
       "Wait for a task to complete, request input, produce output, or reach timeout_ms, then read its current "
       "output.",
       definition_schema(std::move(wait), json::array({"taskId"}))},
  };
}

struct ReadRequest {
  std::string task_id;
  std::string stream = "output";
  std::uint64_t offset = 0;
  std::uint64_t limit = 200;
  std::optional<std::uint64_t> byte_offset;
};

// The stream's page: from its file, else from the record, else empty.
json page_json(const std::filesystem::path& data_dir, const TaskRecord& r, const ReadRequest& req) {
  TaskStreamPage page;
  if (auto file = open_task_stream(data_dir, r.task_id, req.stream)) {
    const int fd = file->fd();
    page = page_task_stream(
        [fd](char* buf, std::size_t n) -> std::size_t {
          for (;;) {
            const ssize_t got = ::read(fd, buf, n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw Error("failed to read task stream: " + std::to_string(errno));
            return static_cast<std::size_t>(got);
          }
        },
        req.offset, req.limit, req.byte_offset);
  } else if (auto text = record_stream_text(r, req.stream)) {
    std::size_t pos = 0;
    page = page_task_stream(
        [&](char* buf, std::size_t n) {
          const std::size_t k = std::min(n, text->size() - pos);
          std::copy_n(text->data() + pos, k, buf);
          pos += k;
          return k;
        },
        req.offset, req.limit, req.byte_offset);
  }
  json out = json::object();
  out["totalLines"] = page.total_lines;
  out["hasMore"] = page.next_offset.has_value() || page.next_byte_offset.has_value();
  out["nextOffset"] = page.next_offset ? json(*page.next_offset) : json(nullptr);
  out["nextByteOffset"] = page.next_byte_offset ? json(*page.next_byte_offset) : json(nullptr);
  out["content"] = page.content;
  return out;
}

json read_result(const std::filesystem::path& data_dir, const TaskRecord& r, const ReadRequest& req) {
  json out = summary(r);
  out["stream"] = req.stream;
  json available = json::array();
  for (auto s : kTaskStreams)
    if (task_stream_exists(data_dir, r.task_id, s) || record_stream_text(r, s)) available.push_back(s);
  out["availableStreams"] = std::move(available);
  out["offset"] = req.offset;
  out["limit"] = req.limit;
  out.update(page_json(data_dir, r, req));
  out["error"] = task_error_json(r);
  if (r.result) {
    const json& value = r.result->value;
    out["validation"] = value.is_object() && value.contains("validation") ? value["validation"] : json(nullptr);
    if (!r.result->artifacts.empty()) out["artifacts"] = artifact_views(r.result->artifacts);
    else if (value.is_object() && value.contains("artifacts")) out["artifacts"] = value["artifacts"];
    else out["artifacts"] = json::array();
  }
  return out;
}

rt::Task<std::vector<SharedTaskRecord>> list_async(std::shared_ptr<TaskStore> store) {
  auto job = [store] { return store->list(); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<TaskRecord>> get_async(std::shared_ptr<TaskStore> store, std::string id) {
  auto job = [store, id] { return store->get(id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<json> run_list(std::shared_ptr<TaskStore> store, tool::ToolCallContext ctx, json args) {
  const auto mode = mode_argument(args);
  const auto status = status_argument(args);
  const std::uint64_t limit = std::clamp<std::uint64_t>(unsigned_argument(args, "limit").value_or(20), 1, 100);
  const auto records = co_await list_async(store);
  json items = json::array();
  for (const auto& r : records) {
    if (items.size() >= limit) break;
    if (!visible(*r, ctx)) continue;
    if (mode && execution_mode_name(r->execution_mode) != *mode) continue;
    if (status && effective_status(*r) != *status) continue;
    items.push_back(summary(*r));
  }
  const auto count = items.size();
  co_return json{{"items", std::move(items)}, {"count", count}};
}

rt::Task<json> run_read(std::shared_ptr<TaskStore> store, tool::ToolCallContext ctx, json args, bool wait) {
  ReadRequest req;
  if (const auto it = args.find("taskId"); it != args.end() && it->is_string()) req.task_id = it->get<std::string>();
  if (req.task_id.empty()) fail("INVALID_ARGUMENT", "taskId is required");
  auto record = co_await get_async(store, req.task_id);
  if (!record) fail("NOT_FOUND", "task " + req.task_id + " does not exist");
  if (!visible(*record, ctx)) fail("PERMISSION_DENIED", "task belongs to another session or space");
  if (const auto it = args.find("stream"); it != args.end() && !it->is_null()) {
    if (!it->is_string() || !is_task_stream(it->get<std::string>())) fail("INVALID_ARGUMENT", "unknown task stream");
    req.stream = it->get<std::string>();
  }
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t timeout =
      std::min(unsigned_argument(args, "timeout_ms").value_or(wait ? 30000 : 0), wait ? kMaxWaitMs : 0);
  std::string until = "completed";
  if (const auto it = args.find("until"); it != args.end() && it->is_string()) until = it->get<std::string>();
  const std::int64_t first_update = record->updated_at_unix_ms;
  if (timeout > 0 && record->executor_id == "shell.live" && !is_terminal(record->status)) {
    // A live shell is watched itself first; what it did shows in its record, read again below.
    // The session records its own end: the wait only reads.
    const std::uint64_t live = std::clamp<std::uint64_t>(timeout, 50, kMaxWaitMs);
    if (record->execution_mode == ExecutionMode::interactive) {
      co_await tool::shell::watch_interactive_session(req.task_id, until, live);
    } else if (record->execution_mode == ExecutionMode::async) {
      co_await tool::shell::wait_background_shell(req.task_id, until == "output" ? "output" : "completed", live);
    }
    if (auto again = co_await get_async(store, req.task_id)) record = std::move(again);
  }
  if (timeout > 0) {
    for (;;) {
      if (is_terminal(record->status) || effective_status(*record) == "awaiting_input") break;
      if (until == "output" && record->updated_at_unix_ms != first_update) break;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (static_cast<std::uint64_t>(elapsed.count()) >= timeout) break;
      co_await rt::sleep(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(timeout) - elapsed, 150ms));
      auto again = co_await get_async(store, req.task_id);
      if (!again) break;
      record = std::move(again);
    }
  }
  req.offset = unsigned_argument(args, "offset").value_or(0);
  req.limit = std::clamp<std::uint64_t>(unsigned_argument(args, "limit").value_or(wait ? 120 : 200), 1, 2000);
  req.byte_offset = unsigned_argument(args, "byteOffset");
  auto job = [root = store->data_root(), r = *record, req] { return read_result(root, r, req); };
  json out = co_await rt::spawn_blocking(std::move(job));
  if (timeout > 0)
    out["waitedMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  co_return out;
}

rt::Task<ToolOutput> run_tool(std::shared_ptr<TaskStore> store, std::optional<tool::ToolCallContext> ctx,
                              std::string name, json args) {
  std::optional<std::string> failure;
  json details = json::object();
  json value;
  try {
    if (!ctx || !ctx->session_id) fail("UNAUTHENTICATED", "task tools require a trusted session");
    if (!args.is_object()) args = json::object();
    if (name == kTaskListTool) value = co_await run_list(store, *ctx, args);
    else if (name == kTaskReadTool) value = co_await run_read(store, *ctx, args, false);
    else if (name == kTaskWaitTool) value = co_await run_read(store, *ctx, args, true);
    else fail("NOT_FOUND", "unknown task tool: " + name);
  } catch (const DetailedRefusal& e) {
    failure = e.what();
    details = e.details();
  } catch (const Error& e) {
    failure = e.what();
  }
  if (failure) co_return tool_output_error(*failure, std::move(details));
  co_return ToolOutput{std::nullopt, std::move(value), true};
}

// One task tool inside the core registry; bound to each call's context by the registry.
class RegistryTaskTool final : public BuiltinTool, public tool::ContextBoundTool {
 public:
  RegistryTaskTool(ToolDefinition definition, std::shared_ptr<TaskStore> store,
                   std::optional<tool::ToolCallContext> context)
      : definition_(std::move(definition)), store_(std::move(store)), context_(std::move(context)) {}
  std::string_view name() const override { return definition_.name; }
  ToolDefinition definition() const override { return definition_; }
  rt::Task<ToolOutput> execute(json arguments) const override {
    return run_tool(store_, context_, definition_.name, std::move(arguments));
  }
  bool requires_trusted_session() const override {
    return definition_.name == kTaskListTool || definition_.name == kTaskReadTool || definition_.name == kTaskWaitTool;
  }
  tool::SharedTool for_call_context(const tool::ToolCallContext& context) const override {
    return std::make_shared<RegistryTaskTool>(definition_, store_, context);
  }

 private:
  ToolDefinition definition_;
  std::shared_ptr<TaskStore> store_;
  std::optional<tool::ToolCallContext> context_;
};

}  // namespace

bool task_visible_to_context(const tool::ToolCallContext& ctx, const TaskRecord& r) {
  if (const auto session = origin_session_id(r)) return session == ctx.session_id;
  // No space on either side counts as the same space; one side without a space does not.
  const bool task_has_space = !r.space_id.empty();
  const bool context_has_space = ctx.space_id.has_value();
  if (task_has_space != context_has_space) return false;
  return !task_has_space || r.space_id == *ctx.space_id;
}

TaskStreamPage page_task_stream(const std::function<std::size_t(char*, std::size_t)>& read, std::uint64_t offset,
                                std::uint64_t limit, std::optional<std::uint64_t> byte_offset) {
  TaskStreamPage page;
  std::uint64_t pos = 0, line = 0;
  std::optional<std::uint64_t> start;
  bool cut = false, last_newline = true;
  char buf[kChunk];
  for (std::size_t n; (n = read(buf, sizeof buf)) > 0;) {
    for (std::size_t i = 0; i < n; ++i, ++pos) {
      const char c = buf[i];
      last_newline = c == '\n';
      const bool in_page = byte_offset ? pos >= *byte_offset : (line >= offset && line - offset < limit);
      if (in_page && !cut) {
        if (!start && is_continuation(static_cast<unsigned char>(c))) {
          // never start inside a character
        } else if (page.content.size() >= kPageBytes) {
          cut = true;
        } else {
          if (!start) start = pos;
          page.content.push_back(c);
        }
      }
      if (c == '\n') ++line;
    }
  }
  page.total_lines = line + (last_newline ? 0 : 1);
  if (cut) {
    // Drop a character the page cut in two.
    std::size_t lead = page.content.size();
    while (lead > 0 && is_continuation(static_cast<unsigned char>(page.content[lead - 1]))) --lead;
    if (lead > 0 && lead - 1 + utf8_length(static_cast<unsigned char>(page.content[lead - 1])) > page.content.size())
      page.content.resize(lead - 1);
    page.next_byte_offset = *start + page.content.size();
  }
  // offset + limit can pass 2^64: such a page is past every line, not back at line 0.
  if (!cut && !byte_offset && limit < page.total_lines && offset < page.total_lines - limit)
    page.next_offset = offset + limit;
  if (!is_valid_utf8(page.content)) page.content = utf8_lossy(page.content);
  return page;
}

TaskToolProvider::TaskToolProvider(std::shared_ptr<TaskStore> store, std::optional<tool::ToolCallContext> context)
    : store_(std::move(store)), context_(std::move(context)) {}

std::vector<ToolDefinition> TaskToolProvider::definitions() const { return all_definitions(); }

std::vector<ToolDefinition> TaskToolProvider::definitions_named(const std::vector<std::string>& names) const {
  std::vector<ToolDefinition> out;
  for (auto& d : all_definitions())
    if (std::find(names.begin(), names.end(), d.name) != names.end()) out.push_back(std::move(d));
  return out;
}

rt::Task<ToolOutput> TaskToolProvider::execute(std::string name, json arguments) const {
  return run_tool(store_, context_, std::move(name), std::move(arguments));
}

std::shared_ptr<TaskToolProvider> TaskToolProvider::bind(tool::ToolCallContext context) const {
  return std::make_shared<TaskToolProvider>(store_, std::move(context));
}

bool TaskToolProvider::requires_trusted_session(std::string_view name) const noexcept {
  return name == kTaskListTool || name == kTaskReadTool || name == kTaskWaitTool;
}

std::vector<tool::SharedTool> TaskToolProvider::registry_tools() const {
  std::vector<tool::SharedTool> out;
  for (auto& d : all_definitions()) out.push_back(std::make_shared<RegistryTaskTool>(std::move(d), store_, context_));
  return out;
}

}  // namespace vq::tasks
