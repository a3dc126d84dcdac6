// "@velquine.core:shell.run": a normal command over pipes, an interactive terminal session, or
// the continuation of either by task id. Every command runs sandboxed as /bin/sh -c <command>.
#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "biz/tasks/task_submitter.hpp"
#include "biz/tool/core_tools.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "biz/tool/shell/background_shells.hpp"
#include "biz/tool/shell/command_guard.hpp"
#include "biz/tool/shell/pty_session.hpp"
#include "biz/tool/shell/shell_messages.hpp"
#include "biz/tool/shell/shell_task_records.hpp"
#include "biz/tool/shell/shell_tool_support.hpp"
#include "biz/tool/shell/workspace_mounts.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_ids.hpp"
#include "common/util/unique_list.hpp"

namespace vq::tool {

using nlohmann::json;
namespace fs = std::filesystem;

namespace shell {

std::string shell_path_env() {
  const auto env = process::current_environment();
  std::vector<std::string> entries;
  auto add = [&](const std::string& e) {
    if (!e.empty()) entries.push_back(e);
  };
  if (const auto it = env.find("PATH"); it != env.end()) {
    std::size_t start = 0;
    const std::string& p = it->second;
    for (;;) {
      const auto colon = p.find(':', start);
      add(p.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  if (const auto it = env.find("NVM_BIN"); it != env.end()) add(it->second);
  if (const auto it = env.find("HOME"); it != env.end() && !it->second.empty()) {
    const fs::path home = it->second;
    std::vector<std::string> nvm;
    std::error_code ec;
    for (fs::directory_iterator d(home / ".nvm" / "versions" / "node", ec), end; !ec && d != end; d.increment(ec)) {
      const std::string name = d->path().filename().string();
      if (is_valid_utf8(name) && fs::is_directory(d->path() / "bin", ec)) nvm.push_back(name);
    }
    std::sort(nvm.rbegin(), nvm.rend());
    for (const auto& n : nvm) add((home / ".nvm" / "versions" / "node" / n / "bin").string());
    for (const char* sub : {".npm-global/bin", ".bun/bin", ".cargo/bin", ".local/share/mise/shims", ".local/bin"})
      add((home / sub).string());
  }
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) add(d);
  UniqueList<std::string> kept;
  for (const auto& e : entries) {
    std::error_code ec;
    if (fs::is_directory(e, ec)) kept.add(e);
  }
  std::string out;
  for (const auto& e : kept) out += (out.empty() ? "" : ":") + e;
  return out;
}

std::variant<std::uint64_t, std::string> parse_shell_timeout_ms(const json& args, std::uint64_t default_ms,
                                                                std::uint64_t limit_ms) {
  const auto it = args.find("timeout_ms");
  std::uint64_t v = default_ms;
  if (it != args.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0))
      return std::string("Error: Parameter 'timeout_ms' must be an integer.");
    v = it->get<std::uint64_t>();
    if (v == 0) return std::string("Error: Parameter 'timeout_ms' must be >= 1.");
  }
  return std::clamp<std::uint64_t>(v, 1, std::max<std::uint64_t>(limit_ms, 1));
}

std::variant<std::string, ToolOutput> read_command(const json& args) {
  for (const char* key : {"command", "cmd", "script", "raw"}) {
    const auto it = args.find(key);
    if (it == args.end()) continue;
    if (!it->is_string() || trim(it->get<std::string>()).empty()) break;
    return it->get<std::string>();
  }
  return tool_output_error("Error: Missing required parameter 'command'.", json::object());
}

std::variant<fs::path, ToolOutput> resolve_cwd(const json& args, const fs::path& workspace,
                                               const std::optional<fs::path>& shared) {
  const auto it = args.find("cwd");
  if (it == args.end() || it->is_null()) return workspace;
  auto refuse = [](std::string m) { return tool_output_error(std::move(m), json::object()); };
  if (!it->is_string()) return refuse("Error: Parameter 'cwd' must be a string.");
  const std::string given = it->get<std::string>();
  if (trim(given).empty()) return refuse("Error: Parameter 'cwd' cannot be empty or whitespace.");
  std::vector<fs::path> roots;
  if (!workspace.empty()) roots.push_back(workspace);
  if (shared) roots.push_back(*shared);
  if (roots.empty()) return refuse("Error: sandbox root is unavailable (no authorized root).");
  std::optional<fs::path> resolved;
  if (fs::path(given).is_absolute()) {
    for (const auto& r : roots)
      if (auto res = files::resolve_sandbox_path(r, given)) {
        resolved = *res.path;
        break;
      }
    if (!resolved) return refuse("Error: absolute path '" + given + "' is rejected.");
  } else {
    auto res = files::resolve_sandbox_path(roots.front(), given);
    if (!res) return refuse(res.message);
    resolved = *res.path;
  }
  std::error_code ec;
  if (!fs::is_directory(*resolved, ec)) return refuse("Error: cwd '" + given + "' is not a directory.");
  return *resolved;
}

}  // namespace shell

std::string_view ShellRunTool::name() const { return core_tool_id::kShellRun; }

ToolDefinition ShellRunTool::definition() const {
  const ToolLimits limits = state_.limits ? *state_.limits : ToolLimits{};
  const std::uint64_t limit = tool_timeout_ms(limits, core_tool_id::kShellRun);
  json props = json::object();
  props["command"] = {{"type", "string"}, {"description", "Shell command passed to sh -c. Required unless taskId is given."}};
  props["cwd"] = {{"type", "string"},
                  {"description",
                   "Optional directory. Relative paths stay in the execution workspace. An absolute path is accepted "
                   "only when it is inside this turn's shared asset directory. Defaults to the execution workspace."}};
  props["timeout_ms"] = {{"type", "integer"},
                         {"description", "How long to wait before yielding, clamped to 1.." + std::to_string(limit) +
                                             ". Default " + std::to_string(limits.default_timeout_ms) +
                                             ". A command still running after the wait returns status=running with "
                                             "taskId unless kill_on_timeout is true."}};
  props["pty"] = {{"type", "boolean"},
                  {"description",
                   "Start a real pseudo-terminal. Returns mode=interactive with a cleaned screen snapshot and taskId."}};
  props["yield_ms"] = {
      {"type", "integer"},
      {"minimum", 50},
      {"maximum", 120000},
      {"description",
       "How long to wait before returning a snapshot. For pty, an interactive prompt can end the wait early; silence "
       "alone does not. For a normal command this overrides timeout_ms, and expiry backgrounds the process unless "
       "kill_on_timeout is true. Pty default 10000; non-pty defaults to timeout_ms."}};
  props["cols"] = {{"type", "integer"}, {"minimum", 20}, {"maximum", 400}};
  props["rows"] = {{"type", "integer"}, {"minimum", 5}, {"maximum", 200}};
  props["taskId"] = {{"type", "string"},
                     {"description", "Continue an interactive PTY session, or signal or poll a background shell."}};
  props["input"] = {{"type", "string"}, {"description", "Text written to the interactive terminal."}};
  props["keys"] = {{"type", "array"},
                   {"items",
                    {{"type", "string"},
                     {"enum", json::array({"Enter", "Up", "Down", "Left", "Right", "Tab", "Space", "Escape", "Ctrl+C",
                                           "Ctrl+D"})}}}};
  props["resize"] = {{"type", "object"},
                     {"properties", {{"cols", {{"type", "integer"}}}, {"rows", {{"type", "integer"}}}}},
                     {"additionalProperties", false}};
  props["signal"] = {{"type", "string"}, {"enum", json::array({"SIGINT", "SIGTERM", "SIGKILL"})}};
  props["kill_on_timeout"] = {
      {"type", "boolean"},
      {"description",
       "When true, kill the process group if timeout_ms or yield_ms elapses. Default false keeps the process alive "
       "and returns status=running with a taskId."}};
  return {std::string(core_tool_id::kShellRun),
          "Execute an external CLI/build/test command when no dedicated native tool applies. Prefer native tools "
          "first: use @velquine.core:file.hash_read (not cat/head/tail), @velquine.core:file.grep (not grep/rg), "
          "@velquine.core:file.list (not ls/find), @velquine.core:file.write/hash_patch/delete (not echo/sed/rm), and "
          "@velquine.core:work.* / @velquine.core:goal.* / @velquine.core:agent.* (not sqlite3/cat on daemon state). "
          "The default cwd is the execution workspace; an explicit cwd may be a relative path there or an absolute "
          "path inside this turn's shared asset directory. If the command is still running when timeout_ms or "
          "yield_ms elapses, it keeps running in the background and returns status=\"running\" with a taskId; call "
          "@velquine.core:task.wait with that taskId to wait for completion instead of re-running the command. Do "
          "not chain many slow network or generation CLI calls with && in one command; run them as parallel tool "
          "calls or wait with task.wait. Set kill_on_timeout=true only when the process should be killed at that "
          "deadline.",
          json{{"type", "object"}, {"additionalProperties", false}, {"properties", props}}};
}

namespace {

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    return std::nullopt;
  return it->get<std::uint64_t>();
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A result with a task id whose JSON reaches 16,385 bytes loses its streams for a hint where to
// read them.
ToolOutput apply_read_hint(ToolOutput output) {
  auto& v = output.value;
  if (!v.is_object() || !v.contains("taskId") || !v["taskId"].is_string()) return output;
  if (v.dump().size() < 16385) return output;
  for (const char* key : {"screen", "logs", "stdout", "stderr"}) v.erase(key);
  v["readHint"] = "Call @velquine.core:task.read with taskId=\"" + v["taskId"].get<std::string>() +
                  "\" to read the captured streams.";
  v["truncated"] = true;
  return output;
}

// Blocking work of the task records, off the runtime's threads; an error comes back as its text.
template <class F>
rt::Task<std::variant<tasks::TaskRecord, std::string>> on_records(F f) {
  auto job = [f = std::move(f)]() -> std::variant<tasks::TaskRecord, std::string> {
    try {
      return f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<ToolOutput> continue_without_records(std::string task_id, json args, bool with_context) {
  auto bg = shell::lookup_background_shell(task_id);
  if (!bg || bg->has_task_context() != with_context)
    co_return co_await shell::continue_interactive_session(task_id, std::move(args), with_context);
  std::optional<std::string> signal_error;
  if (const auto it = args.find("signal"); it != args.end() && it->is_string()) {
    signal_error = shell::signal_background_shell(task_id, it->get<std::string>());
  } else if (const auto k = args.find("keys"); k != args.end() && k->is_array()) {
    for (const auto& key : *k)
      if (key.is_string() && key.get<std::string>() == "Ctrl+C") {
        signal_error = shell::signal_background_shell(task_id, "SIGINT");
        break;
      }
  }
  if (signal_error) co_return tool_output_error(*signal_error, json{{"taskId", task_id}});
  std::uint64_t waited = 0;
  std::optional<shell::BackgroundShellStatus> status;
  if (const auto y = non_negative(args, "yield_ms")) {
    waited = *y;
    status = co_await shell::wait_background_shell(task_id, "completed", waited);
  } else if (auto again = shell::lookup_background_shell(task_id)) {
    status = again->status();
  }
  if (!status)
    co_return tool_output_error("[NOT_FOUND] background task " + task_id + " is not running", json{{"taskId", task_id}});
  co_return shell::background_shell_result(*status, waited);
}

rt::Task<ToolOutput> continue_by_task_id(std::string task_id, json args, std::optional<shell::ShellTaskContext> context) {
  if (!context) co_return co_await continue_without_records(std::move(task_id), std::move(args), false);
  // The record decides first: a finished task answers from it, another session's is unknown.
  auto read = [context = *context, task_id] { return shell::visible_shell_task_record(context, task_id); };
  auto visible = co_await on_records(std::move(read));
  if (auto* e = std::get_if<std::string>(&visible)) co_return tool_output_error(*e, json::object());
  if (shell::is_finished_task(std::get<tasks::TaskRecord>(visible)))
    co_return shell::shell_task_record_result(std::get<tasks::TaskRecord>(visible));
  ToolOutput result = co_await continue_without_records(task_id, std::move(args), true);
  const bool interactive = std::get<tasks::TaskRecord>(visible).execution_mode == tasks::ExecutionMode::interactive;
  auto refresh = [store = context->store, task_id, interactive, snapshot = result.value] {
    return interactive ? shell::complete_interactive_task(*store, task_id, snapshot)
                       : shell::refresh_shell_task_record(*store, task_id);
  };
  auto refreshed = co_await on_records(std::move(refresh));
  if (auto* e = std::get_if<std::string>(&refreshed)) co_return tool_output_error(*e, json::object());
  const auto& record = std::get<tasks::TaskRecord>(refreshed);
  if (!result.ok && result.message && result.message->find("[NOT_FOUND]") != std::string::npos &&
      shell::is_finished_task(record))
    co_return shell::shell_task_record_result(record);
  co_return apply_read_hint(std::move(result));
}

}  // namespace

rt::Task<ToolOutput> ShellRunTool::execute(json args) const {
  using namespace shell;
  if (!args.is_object()) args = json::object();
  // 1. Continuation by task id.
  if (const auto it = args.find("taskId"); it != args.end() && it->is_string() && !it->get<std::string>().empty())
    co_return co_await continue_by_task_id(it->get<std::string>(), std::move(args), shell::shell_task_context(state_));

  const fs::path workspace = state_.sandbox_root;
  // 2. The mounts.
  auto mounts_v = build_workspace_mounts(workspace, state_.shared_asset_root);
  if (auto* e = std::get_if<std::string>(&mounts_v)) co_return tool_output_error(*e, json::object());
  const WorkspaceMounts mounts = std::get<WorkspaceMounts>(mounts_v);

  auto command_v = read_command(args);
  if (auto* refusal = std::get_if<ToolOutput>(&command_v)) co_return std::move(*refusal);
  const std::string command = std::get<std::string>(command_v);
  if (auto refusal = check_prohibited_command(command)) co_return tool_output_error(*refusal, json::object());
  auto cwd_v = resolve_cwd(args, workspace, state_.shared_asset_root);
  if (auto* refusal = std::get_if<ToolOutput>(&cwd_v)) co_return std::move(*refusal);
  const fs::path cwd = std::get<fs::path>(cwd_v);

  // Approval seam: a call that needs the user's consent asks the daemon's approval gate here,
  // after the arguments are known to be valid and before anything starts.

  // 3. An interactive terminal.
  if (const auto p = args.find("pty"); p != args.end() && p->is_boolean() && p->get<bool>()) {
    // The sandbox first: when it cannot be built the call ends with its text, and no task.
    auto built = process::sandboxed_command(mounts, "/bin/sh", {"-c", command},
                                            {.bubblewrap = state_.bubblewrap, .keep_terminal = true});
    if (auto* e = std::get_if<std::string>(&built)) co_return tool_output_error(*e, json::object());
    const auto started_ms = static_cast<std::int64_t>(now_ms());
    const auto context = shell_task_context(state_);
    PtyStart start{command,
                   cwd,
                   std::get<process::SandboxedCommand>(std::move(built)),
                   shell_path_env(),
                   tasks::new_task_id(started_ms),
                   context.has_value(),
                   context ? context->store : nullptr};
    const std::string task_id = start.task_id;
    if (context) {
      // A terminal session has no deadline of its own.
      auto record = [context = *context, task_id, started_ms] {
        register_background_task(context, task_id, tasks::ExecutionMode::interactive, started_ms,
                                 std::numeric_limits<std::int64_t>::max());
        return tasks::TaskRecord{};
      };
      auto registered = co_await on_records(std::move(record));
      if (auto* e = std::get_if<std::string>(&registered)) co_return tool_output_error(*e, json::object());
    }
    ToolOutput result = co_await start_interactive_session(std::move(start), std::move(args));
    if (!context) co_return result;
    if (!result.ok) {
      // The session could not start: its task fails with the reason.
      const std::string text = result.message.value_or("");
      const std::string reason = text.starts_with("[PTY_ERROR] ") ? text.substr(12) : text;
      auto fail = [store = context->store, task_id, reason] {
        return store->update(task_id, [&](tasks::TaskRecord& r) {
          const std::int64_t now = static_cast<std::int64_t>(now_ms());
          r.status = tasks::TaskStatus::failed;
          r.finished_at_unix_ms = now;
          r.updated_at_unix_ms = now;
          r.error = tasks::TaskError{"PTY_ERROR", reason};
        });
      };
      auto failed = co_await on_records(std::move(fail));
      json value{{"taskId", task_id}, {"mode", "interactive"}, {"status", "failed"}};
      if (auto* e = std::get_if<std::string>(&failed)) co_return tool_output_error(*e, std::move(value));
      co_return tool_output_error(text, std::move(value));
    }
    auto complete = [store = context->store, task_id, snapshot = result.value] {
      return complete_interactive_task(*store, task_id, snapshot);
    };
    auto completed = co_await on_records(std::move(complete));
    if (auto* e = std::get_if<std::string>(&completed)) co_return tool_output_error(*e, json::object());
    co_return apply_read_hint(std::move(result));
  }

  // 4. A normal command.
  const ToolLimits limits = state_.limits ? *state_.limits : ToolLimits{};
  const std::uint64_t limit = tool_timeout_ms(limits, core_tool_id::kShellRun);
  auto timeout_v = parse_shell_timeout_ms(args, limits.default_timeout_ms, limit);
  if (auto* e = std::get_if<std::string>(&timeout_v)) co_return tool_output_error(*e, json::object());
  const std::uint64_t timeout_ms = std::get<std::uint64_t>(timeout_v);
  std::uint64_t wait_ms = timeout_ms;
  if (const auto y = non_negative(args, "yield_ms")) wait_ms = std::max<std::uint64_t>(*y, 1);
  const bool kill_on_timeout = args.contains("kill_on_timeout") && args["kill_on_timeout"].is_boolean() &&
                               args["kill_on_timeout"].get<bool>();

  auto built = process::sandboxed_command(mounts, "/bin/sh", {"-c", command}, {.bubblewrap = state_.bubblewrap});
  if (auto* e = std::get_if<std::string>(&built)) co_return tool_output_error(*e, json::object());
  auto& sandboxed = std::get<process::SandboxedCommand>(built);
  process::SpawnRequest request;
  request.program = sandboxed.program;
  request.args = std::move(sandboxed.args);
  auto env = process::shell_environment(process::current_environment());
  env["PATH"] = shell_path_env();
  request.environment = process::environment_entries(env);
  request.working_dir = cwd;
  const json empty_streams{{"exit_code", -1}, {"stdout", ""}, {"stderr", ""}};
  std::shared_ptr<RunningCommand> child;
  try {
    child = RunningCommand::start(std::move(request));
  } catch (const std::system_error& e) {
    co_return tool_output_error("Error: Failed to spawn process (" + os_error_text(e.code()) + ").", empty_streams);
  } catch (const std::runtime_error& e) {
    co_return tool_output_error(e.what(), json::object());  // the port fence is unavailable: nothing ran
  }
  const std::uint64_t started = now_ms();

  const bool exited = co_await child->wait_exit(std::chrono::milliseconds(wait_ms));
  if (exited) {
    co_await child->finish_readers(std::chrono::milliseconds(500));
    const int code = child->exit_code().value_or(-1);
    json value{{"exit_code", code},
               {"stdout", child->stdout_text()},
               {"stderr", child->stderr_text()},
               {"truncated", child->truncated()}};
    if (code == 0) co_return ToolOutput{std::nullopt, std::move(value), true};
    std::string msg = shell_failure_message(command, cwd.string(), code, value["stdout"].get<std::string>(),
                                            value["stderr"].get<std::string>());
    co_return tool_output_error(std::move(msg), std::move(value));
  }
  if (kill_on_timeout || wait_ms >= limit) {
    // The kill sequence: the group, the child, then whatever the readers still have.
    child->kill_group();
    co_await child->wait_exit(std::chrono::milliseconds(200));
    child->kill_and_reap();
    co_await child->finish_readers(std::chrono::milliseconds(200));
    const std::string out = child->stdout_text(), err = child->stderr_text();
    json value{{"exit_code", -1}, {"stdout", out}, {"stderr", err}, {"timed_out", true}, {"timeout_ms", timeout_ms}};
    co_return tool_output_error(shell_timeout_message(command, cwd.string(), wait_ms, out, err), std::move(value));
  }
  // Still running: hand it over to a background shell, recorded as a task with a task context.
  const std::string task_id = tasks::new_task_id(static_cast<std::int64_t>(started));
  const auto context = shell_task_context(state_);
  if (context) {
    const auto start_ms = static_cast<std::int64_t>(started);
    const std::int64_t deadline = start_ms > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(limit)
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : start_ms + static_cast<std::int64_t>(limit);
    auto record = [context = *context, task_id, start_ms, deadline] {
      register_background_task(context, task_id, tasks::ExecutionMode::async, start_ms, deadline);
      return tasks::TaskRecord{};
    };
    auto registered = co_await on_records(std::move(record));
    if (auto* e = std::get_if<std::string>(&registered)) {
      child->kill_group();
      child->kill_and_reap();
      co_await child->finish_readers(std::chrono::milliseconds(200));
      co_return tool_output_error(*e, json::object());
    }
  }
  auto bg = std::make_shared<BackgroundShell>(task_id, command, cwd.string(), child,
                                              context ? context->store : nullptr);
  insert_background_shell(bg);
  monitor_background_shell(bg, std::chrono::milliseconds(limit > wait_ms ? limit - wait_ms : 0), limit);
  if (context) {
    auto refresh = [store = context->store, task_id] { return refresh_shell_task_record(*store, task_id); };
    auto refreshed = co_await on_records(std::move(refresh));
    if (auto* e = std::get_if<std::string>(&refreshed)) co_return tool_output_error(*e, json::object());
    co_return apply_read_hint(background_shell_result(bg->status(), wait_ms));
  }
  co_return background_shell_result(bg->status(), wait_ms);
}

}  // namespace vq::tool
