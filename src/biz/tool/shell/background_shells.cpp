#include "biz/tool/shell/background_shells.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "biz/tool/shell/pty_session.hpp"
#include "biz/tool/shell/shell_messages.hpp"
#include "biz/tool/shell/shell_task_records.hpp"
#include "common/log/log.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::tool::shell {
namespace {

using nlohmann::json;

struct Registry {
  std::mutex mu;  // "background shell map"
  std::map<std::string, std::shared_ptr<BackgroundShell>> shells;
  std::atomic<bool> shutdown_started{false};
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every task that may still use it
  return *r;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// With a task context the end is written to the shell's record; once the record is finished
// the registry entry goes (the record answers from then on). A failed write is only logged:
// the entry stays and keeps answering polls.
void persist_end(const std::shared_ptr<BackgroundShell>& shell) {
  if (!shell->records()) return;
  try {
    const auto record = persist_background_shell(*shell->records(), shell->status());
    if (is_finished_task(record)) remove_background_shell(shell->task_id());
  } catch (const std::exception& e) {
    log::warn("velquined_domain::tool::shell_tool", "shell exit could not be persisted",
              {{"task_id", shell->task_id()}, {"error", e.what()}});
  }
}

rt::Task<void> watch(std::shared_ptr<BackgroundShell> shell, std::chrono::milliseconds budget,
                     std::uint64_t limit_ms) {
  const auto& child = shell->child();
  const bool done = co_await child->wait_exit(budget);
  if (done) {
    co_await child->finish_readers(std::chrono::milliseconds(500));
    const int code = child->exit_code().value_or(-1);
    const std::string out = child->stdout_text(), err = child->stderr_text();
    shell->update([&](BackgroundShellState& s) {
      s.running = false;
      s.exit_code = code;
      if (code != 0) s.error_message = shell_failure_message(shell->command(), shell->cwd(), code, out, err);
    });
    co_return;
  }
  // The budget ran out: the kill sequence.
  child->kill_group();
  co_await child->wait_exit(std::chrono::milliseconds(200));
  child->kill_and_reap();
  co_await rt::sleep(std::chrono::milliseconds(0));
  co_await child->finish_readers(std::chrono::milliseconds(200));
  const std::string out = child->stdout_text(), err = child->stderr_text();
  shell->update([&](BackgroundShellState& s) {
    s.running = false;
    s.timed_out = true;
    s.exit_code = -1;
    s.error_message = shell_timeout_message(shell->command(), shell->cwd(), limit_ms, out, err);
  });
}

rt::Task<void> monitor(std::shared_ptr<BackgroundShell> shell, std::chrono::milliseconds budget,
                       std::uint64_t limit_ms) {
  co_await watch(shell, budget, limit_ms);
  auto write = [shell] { persist_end(shell); };
  if (shell->records()) co_await rt::spawn_blocking(std::move(write));
}

}  // namespace

BackgroundShellStatus BackgroundShell::status() const {
  BackgroundShellStatus s;
  s.task_id = task_id_;
  s.command = command_;
  s.cwd = cwd_;
  s.stdout_text = child_->stdout_text();
  s.stderr_text = child_->stderr_text();
  s.truncated = child_->truncated();
  std::lock_guard lock(mu_);
  s.running = state_.running;
  s.timed_out = state_.timed_out;
  s.exit_code = state_.exit_code;
  s.error_message = state_.error_message;
  return s;
}

bool BackgroundShell::running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

void BackgroundShell::update(const std::function<void(BackgroundShellState&)>& fn) {
  std::lock_guard lock(mu_);
  fn(state_);
}

std::shared_ptr<BackgroundShell> lookup_background_shell(const std::string& task_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.shells.find(task_id);
  return it == r.shells.end() ? nullptr : it->second;
}

void insert_background_shell(std::shared_ptr<BackgroundShell> shell) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.shells.size() >= 64) std::erase_if(r.shells, [](const auto& kv) { return !kv.second->running(); });
  r.shells[shell->task_id()] = std::move(shell);
}

void remove_background_shell(const std::string& task_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.shells.erase(task_id);
}

std::string background_shell_status_code(const BackgroundShellStatus& s) {
  if (s.running) return "running";
  if (s.timed_out) return "failed";
  return s.exit_code == 0 ? "completed" : "failed";
}

json background_shell_status_json(const BackgroundShellStatus& s) {
  json j = json::object();
  j["taskId"] = s.task_id;
  j["mode"] = "async";
  j["status"] = background_shell_status_code(s);
  j["running"] = s.running;
  j["command"] = s.command;
  j["cwd"] = s.cwd;
  j["exit_code"] = s.exit_code ? json(*s.exit_code) : json(nullptr);
  j["exitCode"] = j["exit_code"];
  j["timed_out"] = s.timed_out;
  return j;
}

ToolOutput background_shell_result(const BackgroundShellStatus& s, std::uint64_t waited_ms) {
  json v = background_shell_status_json(s);
  const auto preview = tasks::build_text_preview(!s.stdout_text.empty() ? s.stdout_text : s.stderr_text);
  v["preview"] = preview.text;
  v["truncated"] = s.truncated || preview.truncated;
  v["stdout"] = s.stdout_text;
  v["stderr"] = s.stderr_text;
  if (s.running) {
    v["waitedMs"] = waited_ms;
    v["message"] = "Command is still running after " + format_seconds(waited_ms) +
                   "s. Call @velquine.core:task.wait with taskId=\"" + s.task_id + "\" to wait for completion.";
  }
  if (background_shell_status_code(s) == "failed") return tool_output_error(background_shell_failure_text(s), std::move(v));
  return ToolOutput{std::nullopt, std::move(v), true};
}

std::string background_shell_failure_text(const BackgroundShellStatus& s) {
  return s.error_message.value_or(shell_context_prefix(s.command, s.cwd) + "\nCommand failed with exit code " +
                                  std::to_string(s.exit_code.value_or(-1)) + ".");
}

void monitor_background_shell(std::shared_ptr<BackgroundShell> shell, std::chrono::milliseconds budget,
                              std::uint64_t limit_ms) {
  rt::spawn(monitor(std::move(shell), budget, limit_ms));
}

std::optional<std::string> signal_background_shell(const std::string& task_id, const std::string& name) {
  auto shell = lookup_background_shell(task_id);
  if (!shell) return "[NOT_FOUND] background task " + task_id + " is not running";
  if (!shell->running()) return std::nullopt;
  const std::string n = upper(name);
  int sig = 0;
  if (n == "SIGINT") sig = SIGINT;
  else if (n == "SIGTERM") sig = SIGTERM;
  else if (n == "SIGKILL") sig = SIGKILL;
  else return "[INVALID_ARGUMENT] unsupported signal: " + n;
  shell->child()->signal_group(sig);
  return std::nullopt;
}

rt::Task<std::optional<BackgroundShellStatus>> wait_background_shell(std::string task_id, std::string end_condition,
                                                                     std::uint64_t yield_ms) {
  auto shell = lookup_background_shell(task_id);
  if (!shell) co_return std::nullopt;
  const auto wait = std::chrono::milliseconds(std::clamp<std::uint64_t>(yield_ms, 50, 120000));
  const auto end = std::chrono::steady_clock::now() + wait;
  const std::size_t first = shell->child()->captured_bytes();
  for (;;) {
    BackgroundShellStatus s = shell->status();
    const auto now = std::chrono::steady_clock::now();
    if (!s.running || (end_condition == "output" && shell->child()->captured_bytes() > first) || now >= end)
      co_return s;
    co_await rt::sleep(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), end - now));
  }
}

std::size_t kill_tracked_children() {
  auto& r = registry();
  if (r.shutdown_started.exchange(true)) return 0;
  std::size_t ended = kill_interactive_sessions();
  std::lock_guard lock(r.mu);
  std::vector<std::shared_ptr<BackgroundShell>> live;
  for (const auto& [id, shell] : r.shells)
    if (!shell->child()->exited()) live.push_back(shell);
  if (live.empty()) return ended;
  for (const auto& s : live) {
    s->child()->signal_group(SIGTERM);
    ::kill(s->child()->pid(), SIGTERM);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.shells.clear();
  for (const auto& s : live) {
    s->child()->kill_group();
    s->child()->kill_and_reap();
    s->update([](BackgroundShellState& st) {
      st.killed_at_shutdown = true;
      st.running = false;
    });
    ++ended;
  }
  return ended;
}

}  // namespace vq::tool::shell
