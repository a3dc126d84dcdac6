#include "biz/tool/shell/pty_session.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "biz/tool/shell/shell_task_records.hpp"
#include "biz/tool/shell/terminal_screen.hpp"
#include "common/util/os_error.hpp"
#include "common/log/log.hpp"
#include "common/process/child_process.hpp"
#include "common/process/exec_line.hpp"
#include "common/process/group_leader.hpp"
#include "common/process/port_fence.hpp"
#include "common/util/unicode.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::tool::shell {
namespace {

using nlohmann::json;
using clock = std::chrono::steady_clock;

struct Session {
  Session(std::string id, std::string cmd, std::uint16_t cols, std::uint16_t rows)
      : task_id(std::move(id)), command(std::move(cmd)), screen(cols, rows) {}
  const std::string task_id;
  const std::string command;
  int master = -1;
  pid_t pid = -1;
  mutable std::mutex mu;
  TerminalScreen screen;
  clock::time_point last_output = clock::now();
  bool exited = false;
  std::optional<int> exit_code;
  bool has_task_context = false;
  std::shared_ptr<tasks::TaskStore> records;
  bool killed_at_shutdown = false;  // its task is left to the next start's recovery
  ~Session() {
    if (master >= 0) ::close(master);
  }
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
};

Registry& registry() {
  static Registry* r = new Registry();  // reader threads may outlive static destruction
  return *r;
}

std::shared_ptr<Session> lookup(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.sessions.find(id);
  return it == r.sessions.end() ? nullptr : it->second;
}

void persist_exit(const std::shared_ptr<Session>& s);

void reader_loop(std::shared_ptr<Session> s) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(s->master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or EIO once every holder of the terminal has gone
    std::lock_guard lock(s->mu);
    s->screen.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    s->last_output = clock::now();
  }
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(s->pid, &st, 0)) < 0 && errno == EINTR) {
  }
  process::forget_process_group(s->pid);
  {
    std::lock_guard lock(s->mu);
    s->exited = true;
    if (r == s->pid) s->exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }
  persist_exit(s);
}

std::string status_of(const Session& s, const std::string& text) {
  if (s.exited) return s.exit_code == 0 ? "completed" : "failed";
  std::string_view last;
  std::size_t end = text.size();
  while (end > 0) {
    const auto nl = text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    const std::string_view line(text.data() + start, end - start);
    if (!trim(line).empty()) {  // a line of white space of any kind is blank
      last = line;
      break;
    }
    if (nl == std::string::npos) break;
    end = nl;
  }
  return looks_like_prompt(last) ? "awaiting_input" : "running";
}

json snapshot(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(s->mu);
  const std::string text = s->screen.text();
  const std::string status = status_of(*s, text);
  const auto preview = tasks::build_text_preview(text);
  std::size_t lines = text.empty() ? 0 : 1;
  for (char c : text) lines += c == '\n';
  json j = json::object();
  j["taskId"] = s->task_id;
  j["mode"] = "interactive";
  j["status"] = status;
  j["exitCode"] = s->exit_code ? json(*s->exit_code) : json(nullptr);
  j["preview"] = preview.text;
  j["truncated"] = preview.truncated;
  j["logsTruncated"] = s->screen.logs_truncated();
  j["lineCount"] = lines;
  j["byteCount"] = text.size();
  j["cols"] = s->screen.cols();
  j["rows"] = s->screen.rows();
  j["pid"] = s->pid;
  j["running"] = !s->exited;
  j["awaitingInput"] = status == "awaiting_input";
  j["screen"] = text;
  j["logs"] = s->screen.log_text();
  return j;
}

json result_of(const std::shared_ptr<Session>& s) {
  json j = snapshot(s);
  if (!j["running"].get<bool>()) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.sessions.erase(s->task_id);
  }
  return j;
}

// With a task record the exit is written there at once, whether or not anyone polls; the
// record then answers for the session, which leaves the registry. A failed write is only
// logged: the session stays, and the next shell call on it completes the record.
void persist_exit(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(s->mu);
    if (!s->records || s->killed_at_shutdown) return;
  }
  try {
    const auto record = complete_interactive_task(*s->records, s->task_id, snapshot(s));
    if (!is_finished_task(record)) return;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (const auto it = r.sessions.find(s->task_id); it != r.sessions.end() && it->second == s) r.sessions.erase(it);
  } catch (const std::exception& e) {
    log::warn("velquined_domain::tool::shell_tool", "shell exit could not be persisted",
              {{"task_id", s->task_id}, {"error", e.what()}});
  }
}

rt::Task<void> wait_session(std::shared_ptr<Session> s, std::uint64_t yield_ms) {
  const auto deadline = clock::now() + std::chrono::milliseconds(yield_ms);
  std::uint64_t seen;
  bool output_seen;
  {
    std::lock_guard lock(s->mu);
    seen = s->screen.total_bytes();
    output_seen = seen > 0;
  }
  auto last = clock::now();
  for (;;) {
    const auto now = clock::now();
    if (now >= deadline) co_return;
    {
      std::lock_guard lock(s->mu);
      if (s->exited) co_return;
      if (s->screen.total_bytes() != seen) {
        seen = s->screen.total_bytes();
        output_seen = true;
        last = now;
      } else if (output_seen && now - last > std::chrono::milliseconds(450) &&
                 status_of(*s, s->screen.text()) == "awaiting_input") {
        co_return;
      }
    }
    co_await rt::sleep(std::min<clock::duration>(std::chrono::milliseconds(50), deadline - now));
  }
}

// A non-negative JSON integer brought into [lo, hi], else the default. Values of 2^63 and more
// are held as unsigned: they are large, not negative, and clamp to hi.
std::uint64_t clamped(const json& args, const char* key, std::uint64_t lo, std::uint64_t hi, std::uint64_t dflt) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return dflt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return dflt;
  return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), lo, hi);
}

std::string single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool write_all(int fd, std::string_view bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = os_error_text(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string key_bytes(std::string_view key) {
  if (key == "Enter") return "\r";
  if (key == "Tab") return "\t";
  if (key == "Space") return " ";
  if (key == "Escape") return "\x1b";
  if (key == "Up") return "\x1b[A";
  if (key == "Down") return "\x1b[B";
  if (key == "Right") return "\x1b[C";
  if (key == "Left") return "\x1b[D";
  if (key == "Ctrl+C") return "\x03";
  if (key == "Ctrl+D") return "\x04";
  return std::string(key);
}

ToolOutput pty_error(const std::string& text) { return tool_output_error("[PTY_ERROR] " + text, json::object()); }

}  // namespace

rt::Task<ToolOutput> start_interactive_session(PtyStart start, json args) {
  // The sandboxed command line as one script for /bin/sh.
  const auto& cmd = start.sandboxed;
  std::string script = "exec " + single_quoted(cmd.program);
  for (const auto& a : cmd.args) script += " " + single_quoted(a);

  const auto cols = static_cast<std::uint16_t>(clamped(args, "cols", 20, 400, 80));
  const auto rows = static_cast<std::uint16_t>(clamped(args, "rows", 5, 200, 24));
  const std::uint64_t yield_ms = clamped(args, "yield_ms", 50, 120000, 10000);

  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    co_return pty_error("openpty failed: " + os_error_text(errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  auto env = process::shell_environment(process::current_environment());
  env["PATH"] = start.path_env;
  env["TERM"] = "xterm-256color";
  std::optional<process::ExecLine> line;
  try {
    line.emplace("/bin/sh", std::vector<std::string>{"/bin/sh", "-c", script}, process::environment_entries(env),
                 start.cwd.string());
  } catch (const process::SpawnError& e) {
    ::close(master);
    ::close(slave);
    co_return pty_error(std::string("cannot start pty process: ") + os_error_text(e.code()));
  }
  const char* cwd = line->working_dir() != nullptr ? line->working_dir() : ".";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(master);
    ::close(slave);
    co_return pty_error(std::string("cannot start pty process: ") + os_error_text(errno));
  }
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_err = 0;
  // Forked on the port fence's thread: the terminal's command inherits the fence.
  const auto unfenced = process::run_fenced([&] {
    pid = ::fork();
    fork_err = errno;
    if (pid != 0) return;
    // Only async-signal-safe calls: the daemon has other threads.
    auto fail = [&] {
      const int err = errno;
      [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) fail();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) fail();
    if (::chdir(cwd) != 0) fail();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const auto keep = static_cast<unsigned>(report[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(line->path(), line->argv(), line->envp());
    fail();
  });
  ::close(report[1]);
  ::close(slave);
  if (unfenced) {
    ::close(report[0]);
    ::close(master);
    co_return tool_output_error(*unfenced, json::object());
  }
  if (pid < 0) {
    ::close(report[0]);
    ::close(master);
    co_return pty_error(std::string("cannot start pty process: ") + os_error_text(fork_err));
  }
  int child_err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    co_return pty_error(std::string("cannot start pty process: ") + os_error_text(child_err));
  }
  process::record_process_group(pid);

  auto session = std::make_shared<Session>(start.task_id, start.command, cols, rows);
  session->master = master;
  session->pid = pid;
  session->has_task_context = start.has_task_context;
  session->records = std::move(start.records);
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.sessions.size() >= 64)
      std::erase_if(r.sessions, [](const auto& kv) {
        std::lock_guard l(kv.second->mu);
        return kv.second->exited;
      });
    r.sessions[start.task_id] = session;
  }
  std::thread(reader_loop, session).detach();
  co_await wait_session(session, yield_ms);
  co_return ToolOutput{std::nullopt, result_of(session), true};
}

rt::Task<std::optional<json>> watch_interactive_session(std::string task_id, std::string until,
                                                        std::uint64_t timeout_ms) {
  auto s = lookup(task_id);
  if (!s) co_return std::nullopt;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint64_t first;
  {
    std::lock_guard lock(s->mu);
    first = s->screen.total_bytes();
  }
  for (;;) {
    const auto now = clock::now();
    {
      std::lock_guard lock(s->mu);
      if (s->exited) break;
      if (until == "output") {
        if (s->screen.total_bytes() != first) break;
      } else if (now - s->last_output >= std::chrono::milliseconds(300) &&
                 status_of(*s, s->screen.text()) == "awaiting_input") {
        break;
      }
    }
    if (now >= deadline) break;
    co_await rt::sleep(std::min<clock::duration>(std::chrono::milliseconds(50), deadline - now));
  }
  co_return snapshot(s);
}

rt::Task<ToolOutput> continue_interactive_session(std::string task_id, json args, bool has_task_context) {
  auto s = lookup(task_id);
  if (!s || s->has_task_context != has_task_context) co_return tool_output_error("[NOT_FOUND] interactive task " + task_id + " is not running", json::object());
  // A session whose process has ended answers its final snapshot once; nothing is written.
  bool exited;
  {
    std::lock_guard lock(s->mu);
    exited = s->exited;
  }
  if (exited) co_return ToolOutput{std::nullopt, result_of(s), true};
  if (const auto it = args.find("resize"); it != args.end() && it->is_object()) {
    const auto cols = static_cast<std::uint16_t>(clamped(*it, "cols", 20, 400, 80));
    const auto rows = static_cast<std::uint16_t>(clamped(*it, "rows", 5, 200, 24));
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(s->master, TIOCSWINSZ, &ws);
    std::lock_guard lock(s->mu);
    s->screen.resize(cols, rows);
  }
  std::string bytes;
  if (const auto it = args.find("input"); it != args.end() && it->is_string()) bytes = it->get<std::string>();
  std::string keys;
  if (const auto it = args.find("keys"); it != args.end() && it->is_array())
    for (const auto& k : *it) {
      if (!k.is_string()) break;
      keys += key_bytes(trim(k.get<std::string>()));
    }
  std::string error;
  if (!bytes.empty() && !write_all(s->master, bytes, error))
    co_return tool_output_error("cannot write to pty: " + error, json::object());
  if (!keys.empty() && !write_all(s->master, keys, error))
    co_return tool_output_error("cannot write to pty: " + error, json::object());
  if (const auto it = args.find("signal"); it != args.end() && it->is_string()) {
    std::string name = it->get<std::string>();
    for (auto& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    int sig = name == "SIGINT" ? SIGINT : name == "SIGTERM" ? SIGTERM : name == "SIGKILL" ? SIGKILL : 0;
    if (sig == 0) co_return tool_output_error("[INVALID_ARGUMENT] unsupported signal: " + name, json::object());
    std::lock_guard lock(s->mu);
    if (!s->exited) process::signal_process_group(s->pid, sig);
  }
  co_await wait_session(s, clamped(args, "yield_ms", 50, 120000, 10000));
  co_return ToolOutput{std::nullopt, result_of(s), true};
}

bool interactive_session_exists(const std::string& task_id) { return lookup(task_id) != nullptr; }

std::size_t kill_interactive_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [id, s] : r.sessions) live.push_back(s);
    r.sessions.clear();
  }
  std::size_t n = 0;
  for (const auto& s : live) {
    std::lock_guard lock(s->mu);
    if (s->exited) continue;
    s->killed_at_shutdown = true;
    // The reader thread reaps the leader once the terminal closes.
    process::signal_process_group(s->pid, SIGKILL);
    ++n;
  }
  return n;
}

}  // namespace vq::tool::shell
