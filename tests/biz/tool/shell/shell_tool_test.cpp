// The shell tool against real processes in the real sandbox. Tests that need the sandbox skip
// with the reason when this machine cannot build it (no bubblewrap, no user namespaces).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <thread>

#include "biz/tool/core_tools.hpp"
#include "biz/tool/shell/background_shells.hpp"
#include "biz/tool/shell/pty_session.hpp"
#include "biz/tool/shell/shell_task_records.hpp"
#include "biz/tasks/task_tools.hpp"
#include "infra/task_records/task_files.hpp"
#include "infra/task_records/task_store.hpp"
#include "common/process/port_fence.hpp"
#include "common/process/sandbox.hpp"
#include "common/runtime/runtime.hpp"
#include "support/process/loopback_listener.hpp"
#include "support/process/marker_processes.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

#define SKIP_WITHOUT_SANDBOX()                                                            \
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;

using test::eventually_no_marker;
using test::process_with_marker;

class ShellTool : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::canonical(dir_.path()) / "data";
    workspace_ = data_ / "workspaces" / "w";
    fs::create_directories(workspace_);
    fs::create_directories(data_ / "core");
    std::ofstream(data_ / "core" / "secret.json") << "top-secret";
    auto limits = std::make_shared<ToolLimits>();
    limits->default_timeout_ms = 20000;
    tool_ = std::make_shared<ShellRunTool>(ShellToolState{workspace_, std::nullopt, limits, nullptr, std::nullopt, nullptr});
  }
  ToolOutput run(json args) { return rt_->block_on(tool_->execute(std::move(args))); }
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create();
  test::ScratchDir dir_;
  fs::path data_, workspace_;
  std::shared_ptr<ShellRunTool> tool_;
};

TEST_F(ShellTool, SandboxConfinesTheCommand) {
  SKIP_WITHOUT_SANDBOX();
  // Writing into the daemon's data directory fails and leaves nothing.
  auto out = run({{"command", "echo x > " + (data_ / "f").string()}});
  EXPECT_FALSE(out.ok) << out.value.dump();
  EXPECT_FALSE(fs::exists(data_ / "f"));
  // The workspace is writable (relative to it, the default cwd).
  out = run({{"command", "echo made > made.txt && echo ok"}});
  EXPECT_TRUE(out.ok) << out.message.value_or("") << out.value.dump();
  EXPECT_EQ(out.value["stdout"], "ok\n");
  EXPECT_TRUE(fs::exists(workspace_ / "made.txt"));
  // Settings are hidden.
  out = run({{"command", "wc -c < " + (data_ / "core" / "secret.json").string()}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value["stdout"], "");
  // The daemon cannot be signalled: its pid does not exist in there.
  out = run({{"command", "kill -9 " + std::to_string(::getpid())}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(::kill(::getpid(), 0), 0);
  // The credentials never reach the command.
  ::setenv("VELQUINE_AUTH_TOKEN", "tok", 1);
  ::setenv("VELQUINE_PROVIDERS_FILE", "/p", 1);
  out = run({{"command", "echo \"[$VELQUINE_AUTH_TOKEN$VELQUINE_DAEMON_TOKEN$VELQUINE_PROVIDERS_FILE]\""}});
  ::unsetenv("VELQUINE_AUTH_TOKEN");
  ::unsetenv("VELQUINE_PROVIDERS_FILE");
  EXPECT_EQ(out.value["stdout"], "[]\n");
}

// Commands keep the network, but not the ports the daemon listens on: over pipes and on a
// terminal alike (supervised tasks: shell_task_executor_test).
TEST_F(ShellTool, CommandsCannotConnectToTheDaemonsPorts) {
  SKIP_WITHOUT_SANDBOX();
  test::LoopbackListener api, other;
  process::FencedPort fence(api.port());
  const std::string command = test::shell_connection_probe(api.port()) + "; " + test::shell_connection_probe(other.port());
  const std::string refused = "refused-" + std::to_string(api.port());
  const std::string reached = "reached-" + std::to_string(other.port());
  auto out = run({{"command", command}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  EXPECT_EQ(out.value["stdout"], refused + "\n" + reached + "\n");
  out = run({{"command", command}, {"pty", true}, {"yield_ms", 10000}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  const std::string screen = out.value.value("screen", "");
  EXPECT_NE(screen.find(refused), std::string::npos) << out.value.dump();
  EXPECT_NE(screen.find(reached), std::string::npos) << out.value.dump();
}

TEST_F(ShellTool, RefusalsAndFailures) {
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {{{"cmd", "true"}, {"timeout_ms", 0}}, "Error: Parameter 'timeout_ms' must be >= 1."},
      {{{"command", "true"}, {"timeout_ms", -5}}, "Error: Parameter 'timeout_ms' must be an integer."},
      {{{"command", "true"}, {"timeout_ms", 1.5}}, "Error: Parameter 'timeout_ms' must be an integer."},
      {{{"command", 5}, {"cmd", "true"}}, "Error: Missing required parameter 'command'."},
      {{{"command", "   "}}, "Error: Missing required parameter 'command'."},
      {{{"command", "true"}, {"cwd", 3}}, "Error: Parameter 'cwd' must be a string."},
      {{{"command", "true"}, {"cwd", " "}}, "Error: Parameter 'cwd' cannot be empty or whitespace."},
      {{{"command", "true"}, {"cwd", "/etc"}}, "Error: absolute path '/etc' is rejected."},
      {{{"command", "ls"}}, "Error: Prohibited command 'ls'. Directory listing"},
  };
  for (const auto& c : cases) {
    const auto out = run(c.args);
    EXPECT_FALSE(out.ok) << c.args.dump();
    EXPECT_EQ(out.message.value_or("").rfind(c.message, 0), 0u) << c.args.dump() << " -> " << out.message.value_or("");
    EXPECT_EQ(out.value, json::object()) << c.args.dump();
  }
}

TEST_F(ShellTool, ExitCodesAndMessages) {
  SKIP_WITHOUT_SANDBOX();
  auto out = run({{"cmd", "exit 3"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value["exit_code"], 3);
  const std::string m = out.message.value_or("");
  EXPECT_EQ(m.rfind("command=exit 3 cwd=" + workspace_.string() + "\n", 0), 0u) << m;
  EXPECT_TRUE(m.ends_with("Command failed with exit code 3. (no output)")) << m;
  // Inside the sandbox the command is a child of bubblewrap, which reports a signal the way a
  // shell does; a kill from outside (time limit, signal) ends bubblewrap itself and reads -1.
  out = run({{"command", "kill -9 $$"}});
  EXPECT_EQ(out.value["exit_code"], 137);
}

TEST_F(ShellTool, OutputIsCappedWhateverTheCommandWrites) {
  SKIP_WITHOUT_SANDBOX();
  // 20,000 lines (2,000 lines/s for 10 s) written as fast as the pipe takes them.
  const auto out = run({{"command", "seq 1 20000 | sed 's/$/ some padding to make a longer line/'"}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  const std::string text = out.value["stdout"];
  EXPECT_LE(text.size(), 51200u);
  EXPECT_TRUE(text.ends_with("\n[Truncated: output exceeded 50 KB limit.]"));
  EXPECT_EQ(out.value["truncated"], true);
}

TEST_F(ShellTool, TimeLimitKillsTheWholeGroup) {
  SKIP_WITHOUT_SANDBOX();
  const auto out = run({{"command", "sleep 987.601 & echo started; wait"}, {"timeout_ms", 400}, {"kill_on_timeout", true}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value["timed_out"], true);
  EXPECT_EQ(out.value["timeout_ms"], 400);
  EXPECT_TRUE(out.message.value_or("").find("Error: Command timed out after 0.4s.") != std::string::npos)
      << out.message.value_or("");
  EXPECT_TRUE(eventually_no_marker("987.601"));
}

TEST_F(ShellTool, AGrandchildDoesNotOutliveItsCommand) {
  SKIP_WITHOUT_SANDBOX();
  const auto out = run({{"command", "(sleep 987.602 &) ; echo parent-done"}});
  EXPECT_TRUE(out.ok) << out.message.value_or("");
  EXPECT_TRUE(eventually_no_marker("987.602"));
}

// With a task context a handed-over command is a "shell.live" task whose end is written to its
// record; the record then answers for it, and only to the session it came from.
TEST_F(ShellTool, BackgroundShellOfASessionIsRecordedAsATask) {
  SKIP_WITHOUT_SANDBOX();
  auto store = std::make_shared<tasks::TaskStore>(data_);
  ToolCallContext call;
  call.session_id = "ses-1";
  call.turn_id = "turn-1";
  call.call_id = "call-1";
  call.space_id = "space-1";
  call.agent_id = "agt_poet";
  call.team_id = "team_a";
  call.work_item_id = "wi-1";
  call.goal_id = "goal-1";
  auto tool = tool_->with_task_store(store)->with_call_context(call);
  auto run_in = [&](const std::shared_ptr<const ShellRunTool>& t, json args) {
    return rt_->block_on(t->execute(std::move(args)));
  };
  auto wait_finished = [&](const std::string& id) {
    for (int i = 0; i < 200; ++i) {
      auto record = store->get(id);
      if (record && (record->status == tasks::TaskStatus::completed || record->status == tasks::TaskStatus::failed))
        return *record;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task " << id << " did not finish";
    return tasks::TaskRecord{};
  };

  auto out = run_in(tool, {{"command", "sleep 0.3; echo done"}, {"yield_ms", 20}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  const std::string ok_id = out.value["taskId"];
  auto record = store->get(ok_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->executor_id, "shell.live");
  EXPECT_EQ(record->execution_mode, tasks::ExecutionMode::async);
  EXPECT_EQ(record->status, tasks::TaskStatus::running);
  EXPECT_EQ(record->space_id, "space-1");
  ASSERT_TRUE(record->origin);
  EXPECT_EQ(record->origin->id, "ses-1");
  EXPECT_EQ(record->origin->context, json({{"turnId", "turn-1"},
                                           {"callId", "call-1"},
                                           {"agentId", "agt_poet"},
                                           {"teamId", "team_a"},
                                           {"resourceSpaceId", "space-1"},
                                           {"workItemId", "wi-1"},
                                           {"goalId", "goal-1"}}));

  const auto done = wait_finished(ok_id);
  EXPECT_EQ(done.status, tasks::TaskStatus::completed);
  EXPECT_EQ(done.result->value["exitCode"], 0);
  EXPECT_EQ(done.result->artifacts.size(), 2u);
  std::ifstream log(data_ / "tasks" / ok_id / "stdout.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "done\n");
  // The registry entry goes right after the record is written; the record answers from then on.
  for (int i = 0; i < 100 && shell::lookup_background_shell(ok_id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(shell::lookup_background_shell(ok_id), nullptr);
  out = run_in(tool, {{"taskId", ok_id}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value["status"], "completed");
  EXPECT_EQ(out.value["running"], false);
  EXPECT_EQ(out.value["exitCode"], 0);

  // Another session does not see it; a call without a task context finds no shell by that id.
  call.session_id = "ses-2";
  out = run_in(tool_->with_task_store(store)->with_call_context(call), {{"taskId", ok_id}});
  EXPECT_EQ(out.message.value_or(""), "[NOT_FOUND] shell task " + ok_id + " was not found");

  // A command that fails in the background ends its task as failed.
  out = run_in(tool, {{"command", "sleep 0.2; exit 2"}, {"yield_ms", 20}});
  const auto failed = wait_finished(out.value["taskId"]);
  EXPECT_EQ(failed.status, tasks::TaskStatus::failed);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "SHELL_EXIT_FAILED");
  EXPECT_EQ(failed.error->message.rfind("command=", 0), 0u) << failed.error->message;
}

TEST_F(ShellTool, BackgroundShellIsPolledSignalledAndKilledAtShutdown) {
  SKIP_WITHOUT_SANDBOX();
  auto out = run({{"command", "sleep 0.3; echo done"}, {"yield_ms", 20}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  EXPECT_EQ(out.value["status"], "running");
  const std::string id = out.value["taskId"];
  EXPECT_EQ(id.rfind("task-", 0), 0u);
  out = run({{"taskId", id}, {"yield_ms", 5000}});
  EXPECT_EQ(out.value["status"], "completed") << out.value.dump();
  EXPECT_EQ(out.value["stdout"], "done\n");

  out = run({{"command", "sleep 987.603"}, {"yield_ms", 20}});
  const std::string slow = out.value["taskId"];
  out = run({{"taskId", slow}, {"signal", "SIGHUP"}});
  EXPECT_EQ(out.message.value_or(""), "[INVALID_ARGUMENT] unsupported signal: SIGHUP");
  out = run({{"taskId", slow}, {"signal", "sigkill"}});
  out = run({{"taskId", slow}, {"yield_ms", 5000}});
  EXPECT_EQ(out.value["status"], "failed") << out.value.dump();
  EXPECT_EQ(out.value["exit_code"], -1);

  out = run({{"command", "sleep 987.604 & wait"}, {"yield_ms", 20}});
  EXPECT_TRUE(process_with_marker("987.604"));
  EXPECT_GE(shell::kill_tracked_children(), 1u);
  EXPECT_TRUE(eventually_no_marker("987.604"));
  EXPECT_EQ(shell::kill_tracked_children(), 0u);  // once only
}

TEST_F(ShellTool, InteractiveSessionOnARealTerminal) {
  SKIP_WITHOUT_SANDBOX();
  auto out = run({{"command", "test -t 0 && printf 'Proceed (y/n) '; read a; echo got=$a"},
                  {"pty", true},
                  {"cols", 10},
                  {"yield_ms", 10000}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  EXPECT_EQ(out.value["mode"], "interactive");
  EXPECT_EQ(out.value["status"], "awaiting_input") << out.value.dump();
  EXPECT_EQ(out.value["cols"], 20);
  const std::string id = out.value["taskId"];
  out = run({{"taskId", id}, {"input", "y"}, {"keys", json::array({" Enter "})}, {"yield_ms", 5000}});
  EXPECT_EQ(out.value["status"], "completed") << out.value.dump();
  EXPECT_NE(out.value["screen"].get<std::string>().find("got=y"), std::string::npos) << out.value.dump();
  out = run({{"taskId", id}});
  EXPECT_EQ(out.message.value_or(""), "[NOT_FOUND] interactive task " + id + " is not running");

  out = run({{"command", "sleep 987.605"}, {"pty", true}, {"yield_ms", 50}});
  const std::string slow = out.value["taskId"];
  out = run({{"taskId", slow}, {"signal", "sigkill"}, {"yield_ms", 5000}});
  EXPECT_EQ(out.value["status"], "failed") << out.value.dump();
  EXPECT_EQ(out.value["exitCode"], 137);
  EXPECT_TRUE(eventually_no_marker("987.605"));
}

TEST_F(ShellTool, TerminalSessionOfASessionIsRecordedAsATask) {
  SKIP_WITHOUT_SANDBOX();
  auto store = std::make_shared<tasks::TaskStore>(data_);
  ToolCallContext call;
  call.session_id = "ses-1";
  auto tool = tool_->with_task_store(store)->with_call_context(call);
  auto run_in = [&](const std::shared_ptr<const ShellRunTool>& t, json args) {
    return rt_->block_on(t->execute(std::move(args)));
  };
  auto out = run_in(tool, {{"command", "printf 'Name: '; read a; echo hello-$a; exit 3"}, {"pty", true}, {"yield_ms", 10000}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  const std::string id = out.value["taskId"];
  auto record = store->get(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->executor_id, "shell.live");
  EXPECT_EQ(record->execution_mode, tasks::ExecutionMode::interactive);
  EXPECT_EQ(record->status, tasks::TaskStatus::running);
  EXPECT_EQ(record->deadline_unix_ms, std::numeric_limits<std::int64_t>::max());

  // The session answers only calls with the same kind of context.
  EXPECT_EQ(run({{"taskId", id}}).message.value_or(""), "[NOT_FOUND] interactive task " + id + " is not running");
  out = run_in(tool, {{"taskId", id}, {"input", "bo\n"}, {"yield_ms", 5000}});
  EXPECT_EQ(out.value["status"], "failed") << out.value.dump();
  record = store->get(id);
  EXPECT_EQ(record->status, tasks::TaskStatus::failed);
  ASSERT_TRUE(record->error);
  EXPECT_EQ(record->error->code, "SHELL_EXIT_FAILED");
  EXPECT_EQ(record->error->message, "PTY process exited with code 3");
  std::ifstream screen(data_ / "tasks" / id / "screen.log");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(screen), {}).find("hello-bo"), std::string::npos);
  // Gone from the registry, the session is answered by its record.
  out = run_in(tool, {{"taskId", id}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value["mode"], "interactive");
  EXPECT_EQ(out.value["exitCode"], 3);
  EXPECT_EQ(out.message.value_or(""), "PTY process exited with code 3");
}

// Sizes are non-negative integers brought into their ranges; one of 2^63 or more is large,
// not absent, and takes the upper limit, at the start and on a resize alike.
TEST_F(ShellTool, TerminalSizesPastTheirLimitsTakeTheLimit) {
  SKIP_WITHOUT_SANDBOX();
  struct Row {
    json cols, rows;
    int want_cols, want_rows;
  };
  const Row rows[] = {
      {json(std::numeric_limits<std::uint64_t>::max()), json(std::uint64_t{1} << 63), 400, 200},
      {json(std::uint64_t{1} << 63), json(std::numeric_limits<std::uint64_t>::max()), 400, 200},
      {json(500), json(2), 400, 5},
      {json(-1), json(nullptr), 80, 24},
  };
  for (const auto& row : rows) {
    auto out = run({{"command", "sleep 30"}, {"pty", true}, {"cols", row.cols}, {"rows", row.rows}, {"yield_ms", 0}});
    ASSERT_TRUE(out.ok) << out.message.value_or("");
    EXPECT_EQ(out.value["cols"], row.want_cols) << row.cols.dump();
    EXPECT_EQ(out.value["rows"], row.want_rows) << row.rows.dump();
    const std::string id = out.value["taskId"];
    // A resize reads its sizes the same way (80 x 24 first, so the change shows).
    run({{"taskId", id}, {"resize", json::object()}, {"yield_ms", 0}});
    out = run({{"taskId", id}, {"resize", {{"cols", row.cols}, {"rows", row.rows}}}, {"yield_ms", 0}});
    EXPECT_EQ(out.value["cols"], row.want_cols) << "resize " << row.cols.dump();
    EXPECT_EQ(out.value["rows"], row.want_rows) << "resize " << row.rows.dump();
    run({{"taskId", id}, {"signal", "SIGKILL"}, {"yield_ms", 5000}});
  }
}

// When the sandbox cannot be built the call answers its text alone: no task is recorded.
TEST_F(ShellTool, TerminalWithoutASandboxRecordsNoTask) {
  auto store = std::make_shared<tasks::TaskStore>(data_);
  ToolCallContext call;
  call.session_id = "ses-1";
  auto state = tool_->state();
  state.bubblewrap = "/nonexistent/bwrap";
  auto tool = std::make_shared<ShellRunTool>(state)->with_task_store(store)->with_call_context(call);
  for (const bool pty : {true, false}) {
    const auto out = rt_->block_on(tool->execute({{"command", "echo hi"}, {"pty", pty}, {"yield_ms", 50}}));
    EXPECT_FALSE(out.ok) << pty;
    EXPECT_EQ(out.message.value_or(""), "Shell sandbox unavailable: /nonexistent/bwrap is missing") << pty;
    EXPECT_EQ(out.value, json::object()) << pty;
    EXPECT_TRUE(store->list_records().empty()) << pty;
  }
}

// An ended terminal's task holds its screen as "output" and "screen" and its raw log as "logs";
// the preview counts as cut when the log lost bytes, and an unknown exit code reads -1.
TEST(ShellTaskRecords, AnEndedTerminalWritesItsScreenAsTheTaskOutput) {
  test::ScratchDir dir;
  tasks::TaskStore store(dir.path());
  tasks::TaskRecord record;
  record.task_id = "task-1-1";
  record.tool_id = "@velquine.core:shell.run";
  record.executor_id = "shell.live";
  record.execution_mode = tasks::ExecutionMode::interactive;
  record.status = tasks::TaskStatus::running;
  record.input = json::object();
  store.create(record);
  const json snapshot{{"taskId", "task-1-1"}, {"mode", "interactive"}, {"status", "failed"}, {"exitCode", nullptr},
                      {"running", false},     {"logsTruncated", true},  {"screen", "$ done"},  {"logs", "\x1b[1m$ done"}};
  const tasks::TaskRecord ended = shell::complete_interactive_task(store, "task-1-1", snapshot);
  EXPECT_EQ(ended.status, tasks::TaskStatus::failed);
  ASSERT_TRUE(ended.error);
  EXPECT_EQ(ended.error->message, "PTY process exited with code -1");
  ASSERT_TRUE(ended.output);
  EXPECT_EQ(ended.output->text, "$ done");
  EXPECT_TRUE(ended.output->truncated);
  const auto read = [&](const char* name) {
    std::ifstream in(dir.path() / "tasks" / "task-1-1" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("output.log"), "$ done");
  EXPECT_EQ(read("screen.log"), "$ done");
  EXPECT_EQ(read("logs.log"), "\x1b[1m$ done");
  EXPECT_FALSE(ended.result->value.contains("screen"));
}

// With a task context the record is read first: its read failure is the answer, not a miss.
TEST_F(ShellTool, ContinuationAnswersTheRecordsReadFailure) {
  auto store = std::make_shared<tasks::TaskStore>(data_);
  ToolCallContext call;
  call.session_id = "ses-1";
  auto tool = tool_->with_task_store(store)->with_call_context(call);
  const auto continued = [&](const std::string& id) { return rt_->block_on(tool->execute({{"taskId", id}})); };
  const ToolOutput unsafe = continued("../x");
  EXPECT_EQ(unsafe.message.value_or(""), "[INVALID_ARGUMENT] task id ../x is not a safe directory name");
  EXPECT_EQ(unsafe.value, json::object());
  fs::create_directories(data_ / "tasks" / "task-9-8");
  std::ofstream(data_ / "tasks" / "task-9-8" / "task.json") << "{broken";
  const std::string broken = continued("task-9-8").message.value_or("");
  EXPECT_TRUE(broken.starts_with("failed to parse " + (data_ / "tasks" / "task-9-8" / "task.json").string()))
      << broken;
  EXPECT_EQ(continued("task-9-9").message.value_or(""), "[NOT_FOUND] shell task task-9-9 was not found");
}

// A terminal whose program ends by itself writes its end into its task at once, unpolled; the
// record then answers for the session.
TEST_F(ShellTool, TerminalSessionThatEndsRecordsItsTaskUnpolled) {
  SKIP_WITHOUT_SANDBOX();
  auto store = std::make_shared<tasks::TaskStore>(data_);
  ToolCallContext call;
  call.session_id = "ses-1";
  auto tool = tool_->with_task_store(store)->with_call_context(call);
  for (const auto& [command, status] : {std::pair<std::string, tasks::TaskStatus>{"sleep 0.3; echo bye", tasks::TaskStatus::completed},
                                        {"sleep 0.3; exit 4", tasks::TaskStatus::failed}}) {
    const auto out = rt_->block_on(tool->execute({{"command", command}, {"pty", true}, {"yield_ms", 50}}));
    ASSERT_TRUE(out.ok) << out.message.value_or("");
    ASSERT_EQ(out.value["status"], "running") << out.value.dump();
    const std::string id = out.value["taskId"];
    std::optional<tasks::TaskRecord> record;
    for (int i = 0; i < 200; ++i) {
      record = store->get(id);
      if (record && tasks::is_terminal(record->status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, status) << command;
    EXPECT_TRUE(record->finished_at_unix_ms) << command;
    if (status == tasks::TaskStatus::failed) {
      ASSERT_TRUE(record->error);
      EXPECT_EQ(record->error->message, "PTY process exited with code 4");
    }
    const auto again = rt_->block_on(tool->execute({{"taskId", id}}));
    EXPECT_EQ(again.value["running"], false) << again.value.dump();
  }
}

// task.wait watches a live shell itself and answers from its record, which the shell
// (terminal or background) completes as soon as it ends.
TEST_F(ShellTool, TaskWaitFollowsLiveShells) {
  SKIP_WITHOUT_SANDBOX();
  auto store = std::make_shared<tasks::TaskStore>(data_);
  ToolCallContext call;
  call.session_id = "ses-1";
  auto tool = tool_->with_task_store(store)->with_call_context(call);
  auto tasks_tools = std::make_shared<tasks::TaskToolProvider>(store)->bind(call);
  for (const bool pty : {true, false}) {
    auto out = rt_->block_on(tool->execute({{"command", "sleep 0.4; echo finished-live"}, {"pty", pty}, {"yield_ms", 50}}));
    ASSERT_TRUE(out.ok) << out.message.value_or("");
    const std::string id = out.value["taskId"];
    const auto waited = rt_->block_on(
        tasks_tools->execute(std::string(tasks::kTaskWaitTool), {{"taskId", id}, {"timeout_ms", 10000}}));
    ASSERT_TRUE(waited.ok) << waited.message.value_or("");
    EXPECT_EQ(waited.value["status"], "completed") << pty << " " << waited.value.dump();
    EXPECT_EQ(store->get(id)->status, tasks::TaskStatus::completed) << pty;
  }
}

// task.wait only reads. It reads the record again after watching a live terminal, so what
// changed meanwhile shows; and an ended terminal whose own record write failed is left as its
// record says. The waits read copies of the terminals' records kept in the workspace, where
// the commands can reach them.
TEST_F(ShellTool, TaskWaitReadsTheRecordAgainAndNeverWritesIt) {
  SKIP_WITHOUT_SANDBOX();
  auto store = std::make_shared<tasks::TaskStore>(data_);
  ToolCallContext call;
  call.session_id = "ses-1";
  auto tool = tool_->with_task_store(store)->with_call_context(call);
  const fs::path copy = workspace_ / "copy";
  const fs::path next = workspace_ / "next";
  auto start = [&](const std::string& command) {
    const auto out = rt_->block_on(tool->execute({{"command", command}, {"pty", true}, {"yield_ms", 50}}));
    EXPECT_EQ(out.value["status"], "running") << out.value.dump();
    const std::string id = out.value["taskId"];
    tasks::TaskStore(copy).write(tasks::task_record_path(copy, id), *store->get(id));
    return id;
  };
  auto wait = [&](const std::string& id, int timeout_ms) {
    // A store of its own: the wait's first look at the record is the store's first look at the folder.
    auto tools = std::make_shared<tasks::TaskToolProvider>(std::make_shared<tasks::TaskStore>(copy))->bind(call);
    return rt_->block_on(
        tools->execute(std::string(tasks::kTaskWaitTool), {{"taskId", id}, {"timeout_ms", timeout_ms}}));
  };

  // The command stays silent, so the watch lasts the whole wait. Once the wait has first read
  // the record (its store then makes the task folder private), the command completes the record.
  const std::string cmd = "until [ -e " + (workspace_ / "ready").string() + " ]; do sleep 0.01; done; T=$(echo " +
                          (copy / "tasks").string() + "/*); until [ \"$(stat -c %a $T)\" = 700 ]; do sleep 0.01; " +
                          "done; mv " + (next / "tasks").string() + "/*/task.json $T/task.json; touch " +
                          (copy / "tasks").string() + "; exec sleep 30";
  const std::string watched = start(cmd);
  fs::permissions(copy / "tasks" / watched, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  tasks::TaskRecord completed = *store->get(watched);
  completed.status = tasks::TaskStatus::completed;
  tasks::TaskStore(next).write(tasks::task_record_path(next, watched), completed);
  std::ofstream(workspace_ / "ready").close();
  const auto changed = wait(watched, 1500);
  ASSERT_TRUE(changed.ok) << changed.message.value_or("");
  EXPECT_EQ(changed.value["status"], "completed") << changed.value.dump();
  rt_->block_on(tool->execute({{"taskId", watched}, {"signal", "sigkill"}, {"yield_ms", 5000}}));

  // The terminal's own write of its end fails (its record is gone); the wait does not make up for it.
  const std::string ended = start("until [ -e " + (workspace_ / "end").string() + " ]; do sleep 0.01; done");
  fs::remove_all(data_ / "tasks" / ended);
  std::ofstream(workspace_ / "end").close();
  const auto last = rt_->block_on(shell::watch_interactive_session(ended, "completed", 10000));
  ASSERT_TRUE(last);
  ASSERT_EQ((*last)["running"], false);
  const tasks::TaskRecord before = *tasks::TaskStore(copy).get(ended);
  const auto unchanged = wait(ended, 200);
  EXPECT_EQ(unchanged.value["status"], "running") << unchanged.value.dump();
  const tasks::TaskRecord after = *tasks::TaskStore(copy).get(ended);
  EXPECT_EQ(after.status, tasks::TaskStatus::running);
  EXPECT_EQ(after.updated_at_unix_ms, before.updated_at_unix_ms);
  EXPECT_FALSE(fs::exists(copy / "tasks" / ended / "screen.log"));
}

TEST(ShellSandbox, FailsClosedWithoutBubblewrap) {
  const process::WorkspaceMounts m{"/tmp", {}, {}, {}, "/nonexistent-data"};
  auto built = process::sandboxed_command(m, "/bin/sh", {"-c", "true"}, {.bubblewrap = "/nonexistent/bwrap"});
  ASSERT_TRUE(std::holds_alternative<std::string>(built));
  EXPECT_EQ(std::get<std::string>(built), "Shell sandbox unavailable: /nonexistent/bwrap is missing");

  // A file that cannot be run: the system's message with its number.
  test::ScratchDir dir;
  const std::string garbage = (dir / "bwrap").string();
  std::ofstream(garbage) << "\x7f\x01not a program";
  fs::permissions(garbage, fs::perms::owner_all);
  const auto reason = process::sandbox_unavailable_reason(garbage).value_or("");
  if (reason.starts_with("Shell sandbox unavailable: cannot keep commands")) GTEST_SKIP() << reason;
  EXPECT_EQ(reason, "Shell sandbox unavailable: cannot run " + garbage + ": Exec format error (os error 8)");
}

}  // namespace
}  // namespace vq::tool
