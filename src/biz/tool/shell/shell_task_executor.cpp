#include "biz/tool/shell/shell_task_executor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <thread>

#include "biz/tool/shell/running_command.hpp"
#include "biz/tool/shell/shell_messages.hpp"
#include "biz/tool/shell/shell_tool_support.hpp"
#include "biz/tool/shell/workspace_mounts.hpp"
#include "common/json/read.hpp"
#include "domain/tool/tool_ids.hpp"
#include "infra/task_records/task_files.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using tasks::TaskError;
using tasks::TaskStep;
using Op = ShellTaskExecutor::Operation;

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

struct ShellArgs {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
};

struct Plan {
  std::string task_id;
  std::string command;
  std::string workspace_root;
  std::optional<std::string> shared_root;
  fs::path cwd;
  fs::path folder;
  fs::path command_file, stdout_log, stderr_log, receipt, exit_receipt;
  std::uint64_t limit_ms = 0;
};

TaskStep failed(std::string code, std::string message, std::optional<tasks::TaskResult> partial = std::nullopt) {
  return tasks::TaskFailed{TaskError{std::move(code), std::move(message)}, std::move(partial)};
}
TaskStep unknown(std::string code, std::string message, std::optional<json> checkpoint = std::nullopt) {
  return tasks::TaskUnknown{TaskError{std::move(code), std::move(message)}, std::move(checkpoint)};
}

ShellArgs read_args(const json& input) {
  ShellArgs a;
  auto opt_string = [](const json& v, const char* key) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a string");
    return v.get<std::string>();
  };
  auto opt_u64 = [](const json& v) -> std::optional<std::uint64_t> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
      throw std::runtime_error("invalid type for `timeout_ms`, expected u64");
    return v.get<std::uint64_t>();
  };
  if (input.is_array()) {
    if (input.empty() || input.size() > 3) throw std::runtime_error("invalid length, expected 1 to 3 elements");
    if (!input[0].is_string()) throw std::runtime_error("invalid type for `command`, expected a string");
    a.command = input[0].get<std::string>();
    if (input.size() > 1) a.cwd = opt_string(input[1], "cwd");
    if (input.size() > 2) a.timeout_ms = opt_u64(input[2]);
    return a;
  }
  if (!input.is_object()) throw std::runtime_error("invalid type, expected struct ShellArgs");
  const auto c = input.find("command");
  if (c == input.end()) throw std::runtime_error("missing field `command`");
  if (!c->is_string()) throw std::runtime_error("invalid type for `command`, expected a string");
  a.command = c->get<std::string>();
  if (const auto it = input.find("cwd"); it != input.end()) a.cwd = opt_string(*it, "cwd");
  if (const auto it = input.find("timeout_ms"); it != input.end()) a.timeout_ms = opt_u64(*it);
  return a;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(process::unix_time_ms()); }

std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
  const std::int64_t bb = b > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(b);
  return a > kMaxI64 - bb ? kMaxI64 : a + bb;
}

}  // namespace

std::string supervised_path_env() {
  const char* path = std::getenv("PATH");
  const char* home_c = std::getenv("HOME");
  const std::string home = home_c ? home_c : "";
  std::vector<std::string> list;
  std::string p = path ? path : "";
  for (std::size_t start = 0;;) {
    const auto colon = p.find(':', start);
    list.push_back(p.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (p.empty()) list.clear();
  for (const std::string& c : {home + "/.cargo/bin", home + "/.local/share/mise/shims", home + "/.local/bin",
                               std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"), std::string("/usr/bin"),
                               std::string("/bin")}) {
    std::error_code ec;
    if (fs::is_directory(c, ec) && std::none_of(list.begin(), list.end(), [&](const std::string& d) { return d == c; }))
      list.push_back(c);  // a handful of fixed folders against the PATH entries
  }
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ":" : "") + list[i];
  return out;
}

namespace {

// command.txt, once: exclusive creation, mode 0600, fully written and synced.
std::optional<std::string> record_command(const fs::path& file, const std::string& command) {
  if (command.find('\0') != std::string::npos) return std::string("shell command contains a NUL byte");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return "failed to create " + file.parent_path().string() + ": " + os_error_text(ec);
  try {
    if (fs::exists(file, ec)) process::restrict_process_file(file);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "failed to create command file " + file.string() + ": " + os_error_text(errno);
  std::string_view rest = command;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::string("failed to write command file: ") + os_error_text(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::string("failed to flush command file: ") + os_error_text(err);
  }
  ::close(fd);
  return std::nullopt;
}

// The start of a log as capped text; none when the file cannot be read.
std::variant<std::pair<std::string, bool>, std::string> read_log_head(const fs::path& path) {
  // The command may have put anything under the log's name: only a regular file is read.
  std::string bytes;
  const auto take = [&](std::string_view block) {
    bytes.append(block.substr(0, kCaptureLimit + 1 - bytes.size()));
    return bytes.size() <= kCaptureLimit;
  };
  std::error_code ec;
  if (!read_file_blocks(path, ec, 64 * 1024, take)) {
    if (ec == std::errc::no_such_file_or_directory) return std::pair<std::string, bool>{"", false};
    return "failed to read " + path.string() + ": " + os_error_text(ec);
  }
  const bool truncated = bytes.size() > kCaptureLimit;
  if (truncated) bytes.resize(kCaptureLimit);
  return std::pair<std::string, bool>{capture_to_text(bytes, truncated), truncated};
}

json receipt_json(const process::ProcessReceipt& r) { return vq::json::parse_value(process::process_receipt_json(r)); }

class StepRun {
 public:
  StepRun(const ShellTaskExecutor& ex, const process::SupervisedProcessHost& host, const fs::path& data_root,
          const ToolLimits& limits, const tasks::TaskRecord& record)
      : host_(host), data_root_(data_root), limits_(limits), record_(record) {
    (void)ex;
  }

  std::variant<Plan, TaskStep> prepare() const {
    Plan p;
    p.task_id = record_.task_id;
    if (record_.tool_id != "@velquine.core:shell") return failed("NOT_FOUND", "shell executor does not own " + record_.tool_id);
    ShellArgs args;
    try {
      args = read_args(record_.input);
    } catch (const std::exception& e) {
      return failed("INVALID_ARGUMENT", std::string("invalid shell arguments: ") + e.what());
    }
    if (trim(args.command).empty()) return failed("INVALID_ARGUMENT", "Error: Missing required parameter 'command'.");
    if (args.command.find('\0') != std::string::npos)
      return failed("INVALID_ARGUMENT", "Error: command contains a NUL byte.");
    if (!record_.origin || !record_.origin->context.is_object())
      return failed("UNAUTHENTICATED", "shell execution requires a trusted origin context");
    const json& ctx = record_.origin->context;
    const auto ws = ctx.find("workspaceRoot");
    if (ws == ctx.end() || !ws->is_string() || trim(ws->get<std::string>()).empty())
      return failed("UNAUTHENTICATED", "shell execution requires workspaceRoot");
    p.command = args.command;
    p.workspace_root = ws->get<std::string>();
    if (const auto s = ctx.find("sharedRoot"); s != ctx.end() && s->is_string()) p.shared_root = s->get<std::string>();
    const std::optional<fs::path> shared = p.shared_root ? std::optional<fs::path>(*p.shared_root) : std::nullopt;
    if (args.cwd && !trim(*args.cwd).empty()) {
      const std::string trimmed(trim(*args.cwd));
      auto r = resolve_cwd(json{{"cwd", trimmed}}, p.workspace_root, shared);
      if (auto* refusal = std::get_if<ToolOutput>(&r)) {
        std::string m = refusal->message.value_or("");
        if (m.rfind("Error: cwd '", 0) == 0) m = "Error: cwd '" + trimmed + "' is not a directory.";
        return failed("INVALID_ARGUMENT", m);
      }
      p.cwd = std::get<fs::path>(r);
    } else {
      std::error_code ec;
      p.cwd = fs::canonical(p.workspace_root, ec);
      if (ec) return failed("INVALID_ARGUMENT", "Error: sandbox root is unavailable (" + os_error_text(ec) + ").");
      if (!fs::is_directory(p.cwd, ec)) return failed("INVALID_ARGUMENT", "Error: workspaceRoot is not a directory.");
    }
    const std::uint64_t limit = tool_timeout_ms(limits_, core_tool_id::kShellRun);
    json t = json::object();
    if (args.timeout_ms) t["timeout_ms"] = *args.timeout_ms;
    auto tv = parse_shell_timeout_ms(t, limits_.default_timeout_ms, limit);
    if (auto* e = std::get_if<std::string>(&tv)) return failed("INVALID_ARGUMENT", *e);
    p.limit_ms = std::get<std::uint64_t>(tv);
    try {
      p.folder = tasks::task_dir_path(data_root_, record_.task_id);
      std::error_code ec;
      fs::create_directories(p.folder, ec);
      if (ec) throw std::runtime_error("failed to create " + p.folder.string() + ": " + os_error_text(ec));
    } catch (const std::exception& e) {
      return failed("TASK_DIR", e.what());
    }
    p.command_file = p.folder / "command.txt";
    p.stdout_log = p.folder / "stdout.log";
    p.stderr_log = p.folder / "stderr.log";
    p.receipt = p.folder / "executor-receipt.json";
    p.exit_receipt = p.folder / "exit.json";
    return p;
  }

  TaskStep run(Op op) const {
    auto prepared = prepare();
    if (auto* s = std::get_if<TaskStep>(&prepared)) return *s;
    const Plan& p = std::get<Plan>(prepared);
    if (op == Op::deadline) return deadline(p);
    // 2. A finished command.
    try {
      if (auto x = host_.read_exit_receipt(p.exit_receipt)) return completion(p, *x, false);
    } catch (const std::exception& e) {
      return unknown("EXIT_RECEIPT_INVALID", e.what());
    }
    // 3. A recorded process.
    std::optional<process::ProcessReceipt> r;
    try {
      r = process::read_process_receipt(p.receipt);
    } catch (const std::exception& e) {
      return unknown("PROCESS_RECEIPT_INVALID", e.what());
    }
    if (r) return verify(p, *r);
    // 4. Nothing recorded: only `start` may launch, and only a command never recorded.
    const TaskStep not_verified =
        unknown("PROCESS_NOT_VERIFIED", "shell process receipt is absent; the command was not run again");
    if (op != Op::start) return not_verified;
    std::error_code ec;
    const fs::path marker = p.folder / process::kNotStartedMarker;
    if (fs::exists(p.command_file, ec) && !fs::is_regular_file(marker, ec)) return not_verified;
    fs::remove(marker, ec);
    return launch(p);
  }

 private:
  TaskStep launch(const Plan& p) const {
    std::vector<fs::path> roots{p.workspace_root};
    auto mounts = build_workspace_mounts(p.workspace_root,
                                         p.shared_root ? std::optional<fs::path>(*p.shared_root) : std::nullopt);
    if (auto* e = std::get_if<std::string>(&mounts)) return failed("INVALID_WORKSPACE", *e);
    if (auto err = record_command(p.command_file, p.command)) {
      std::error_code ec;
      if (fs::exists(p.command_file, ec)) return unknown("COMMAND_ALREADY_RECORDED", *err);
      return failed("COMMAND_PERSIST_FAILED", *err);
    }
    const std::int64_t start = record_.started_at_unix_ms.value_or(now_ms());
    std::int64_t deadline = saturating_add(start, p.limit_ms);
    if (record_.deadline_unix_ms > 0) deadline = std::min(deadline, record_.deadline_unix_ms);
    deadline = std::max<std::int64_t>(deadline, 0);
    process::ProcessLaunchSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-s"};
    spec.cwd = p.cwd.string();
    spec.path_env = supervised_path_env();
    spec.stdout_path = p.stdout_log;
    spec.stderr_path = p.stderr_log;
    spec.receipt_path = p.receipt;
    spec.exit_receipt_path = p.exit_receipt;
    spec.stdin_script_path = p.command_file;
    spec.mounts = std::get<process::WorkspaceMounts>(mounts);
    spec.deadline_unix_ms = static_cast<std::uint64_t>(deadline);
    try {
      const auto receipt = host_.launch(spec);
      return verify(p, receipt);
    } catch (const std::exception& e) {
      try {
        if (auto x = host_.read_exit_receipt(p.exit_receipt)) return completion(p, *x, false);
      } catch (...) {
      }
      std::error_code ec;
      if (fs::exists(p.receipt, ec) || fs::exists(p.exit_receipt, ec) || fs::exists(p.command_file, ec))
        return unknown("PROCESS_START_UNCERTAIN", e.what());
      return failed("PROCESS_START_FAILED", e.what());
    }
  }

  std::int64_t receipt_deadline(const Plan& p, const process::ProcessReceipt& r) const {
    const std::int64_t started = r.started_at_unix_ms > static_cast<std::uint64_t>(kMaxI64)
                                     ? kMaxI64
                                     : static_cast<std::int64_t>(r.started_at_unix_ms);
    std::int64_t d = saturating_add(started, p.limit_ms);
    if (record_.deadline_unix_ms > 0) d = std::min(d, record_.deadline_unix_ms);
    return d;
  }

  TaskStep verify(const Plan& p, const process::ProcessReceipt& r) const {
    json checkpoint;
    try {
      checkpoint = receipt_json(r);
    } catch (const std::exception& e) {
      return unknown("PROCESS_RECEIPT_INVALID", e.what());
    }
    if (now_ms() >= receipt_deadline(p, r)) {
      try {
        host_.terminate(r);
      } catch (const std::exception& e) {
        return unknown("PROCESS_TERMINATE_FAILED", e.what(), checkpoint);
      }
      return wait_for_exit(p, checkpoint, "DEADLINE_EXCEEDED");
    }
    switch (host_.probe(r)) {
      case process::ProcessProbe::running: return tasks::TaskProgress{checkpoint, std::nullopt};
      case process::ProcessProbe::gone:
        try {
          if (auto x = host_.read_exit_receipt(p.exit_receipt)) return completion(p, *x, false);
        } catch (const std::exception& e) {
          return unknown("EXIT_RECEIPT_INVALID", e.what(), checkpoint);
        }
        return unknown("PROCESS_EXIT_UNVERIFIED", "shell process is gone but its exit receipt was not published",
                       checkpoint);
      case process::ProcessProbe::unverified: break;
    }
    return unknown("PROCESS_IDENTITY_MISMATCH", "recorded shell process no longer matches its pid, group, and start time",
                   checkpoint);
  }

  TaskStep wait_for_exit(const Plan& p, const json& checkpoint, const std::string& code) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        if (auto x = host_.read_exit_receipt(p.exit_receipt)) return completion(p, *x, true);
      } catch (const std::exception& e) {
        return unknown("EXIT_RECEIPT_INVALID", e.what(), checkpoint);
      }
      if (std::chrono::steady_clock::now() >= end)
        return unknown(code, "shell supervisor has not published its exit receipt yet", checkpoint);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  TaskStep completion(const Plan& p, const process::ProcessExitReceipt& x, bool forced_timeout) const {
    auto out = read_log_head(p.stdout_log);
    if (auto* e = std::get_if<std::string>(&out)) return failed("OUTPUT_UNREADABLE", *e);
    auto err = read_log_head(p.stderr_log);
    if (auto* e = std::get_if<std::string>(&err)) return failed("OUTPUT_UNREADABLE", *e);
    const auto& [out_text, out_cut] = std::get<std::pair<std::string, bool>>(out);
    const auto& [err_text, err_cut] = std::get<std::pair<std::string, bool>>(err);
    const bool timed_out = forced_timeout || x.timed_out;
    nlohmann::ordered_json ov;
    ov["exitCode"] = x.code ? nlohmann::ordered_json(*x.code) : nlohmann::ordered_json(nullptr);
    ov["signal"] = x.signal ? nlohmann::ordered_json(*x.signal) : nlohmann::ordered_json(nullptr);
    ov["stdout"] = out_text;
    ov["stderr"] = err_text;
    ov["truncated"] = out_cut || err_cut;
    ov["timedOut"] = timed_out;
    tasks::TaskResult result{json(ov), {}};
    try {
      result.artifacts.push_back(tasks::build_task_artifact_ref(p.task_id, 0, p.folder, "stdout.log",
                                                                "text/plain; charset=utf-8"));
      result.artifacts.push_back(tasks::build_task_artifact_ref(p.task_id, 1, p.folder, "stderr.log",
                                                                "text/plain; charset=utf-8"));
    } catch (const std::exception& e) {
      result.artifacts.clear();
      return failed("INVALID_ARTIFACT", e.what(), result);
    }
    if (timed_out)
      return failed("DEADLINE_EXCEEDED",
                    "Error: Command timed out.\n[stdout]\n" + last_lines(out_text, 10) + "\n[stderr]\n" +
                        last_lines(err_text, 10),
                    result);
    if (!x.signal && x.code == 0) return tasks::TaskCompleted{std::move(result)};
    return failed("PROCESS_EXIT",
                  "Command failed with exit code " + (x.code ? std::to_string(*x.code) : std::string("signal")) + ".",
                  result);
  }

  TaskStep deadline(const Plan& p) const {
    try {
      if (auto x = host_.read_exit_receipt(p.exit_receipt)) return completion(p, *x, false);
    } catch (...) {
    }
    std::optional<process::ProcessReceipt> r;
    try {
      r = process::read_process_receipt(p.receipt);
    } catch (...) {
    }
    if (!r) return unknown("DEADLINE_EXCEEDED", "shell deadline elapsed without a verifiable process", record_.checkpoint);
    json checkpoint;
    try {
      checkpoint = receipt_json(*r);
    } catch (...) {
      checkpoint = nullptr;
    }
    if (host_.probe(*r) != process::ProcessProbe::running)
      return unknown("DEADLINE_EXCEEDED", "shell process identity could not be verified at deadline", checkpoint);
    try {
      host_.terminate(*r);
    } catch (const std::exception& e) {
      return unknown("DEADLINE_EXCEEDED", e.what(), checkpoint);
    }
    return wait_for_exit(p, checkpoint, "DEADLINE_EXCEEDED");
  }

  const process::SupervisedProcessHost& host_;
  const fs::path& data_root_;
  const ToolLimits& limits_;
  const tasks::TaskRecord& record_;
};

}  // namespace

ShellTaskExecutor::ShellTaskExecutor(std::shared_ptr<const process::SupervisedProcessHost> host, fs::path data_root,
                                     std::shared_ptr<const ToolLimits> limits)
    : host_(std::move(host)), data_root_(std::move(data_root)), limits_(std::move(limits)) {}

TaskStep ShellTaskExecutor::step(const tasks::TaskRecord& record, Operation op) const {
  const ToolLimits limits = limits_ ? *limits_ : ToolLimits{};
  return StepRun(*this, *host_, data_root_, limits, record).run(op);
}

rt::Task<TaskStep> ShellTaskExecutor::start(tasks::TaskRecord record) {
  auto job = [this, record = std::move(record)] { return step(record, Operation::start); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<TaskStep> ShellTaskExecutor::poll(tasks::TaskRecord record) {
  auto job = [this, record = std::move(record)] { return step(record, Operation::poll); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<TaskStep> ShellTaskExecutor::resume(tasks::TaskRecord record) {
  auto job = [this, record = std::move(record)] { return step(record, Operation::poll); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<TaskStep> ShellTaskExecutor::on_deadline(tasks::TaskRecord record) {
  auto job = [this, record = std::move(record)] { return step(record, Operation::deadline); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vq::tool::shell
