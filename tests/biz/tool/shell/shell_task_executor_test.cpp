// The shell task executor against the real supervisor (the daemon binary) and the real sandbox.
#include "biz/tool/shell/shell_task_executor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process/port_fence.hpp"
#include "common/process/sandbox.hpp"
#include "support/build_paths.hpp"
#include "support/process/loopback_listener.hpp"
#include "support/process/marker_processes.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Op = ShellTaskExecutor::Operation;

class ShellTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::canonical(dir_.path()) / "data";
    workspace_ = data_ / "workspaces" / "w";
    fs::create_directories(workspace_);
  }
  ShellTaskExecutor executor() const {
    return ShellTaskExecutor(std::make_shared<process::SupervisedProcessHost>(vq::test::daemon_binary()), data_,
                             nullptr);
  }
  tasks::TaskRecord record(json input, std::string id = "task-1") const {
    tasks::TaskRecord r;
    r.task_id = std::move(id);
    r.tool_id = "@velquine.core:shell";
    r.executor_id = "shell";
    r.input = std::move(input);
    r.origin = tasks::TaskOrigin{"session", "ses-1", json{{"workspaceRoot", workspace_.string()}}};
    return r;
  }
  static const tasks::TaskError* error_of(const tasks::TaskStep& s) {
    if (auto* f = std::get_if<tasks::TaskFailed>(&s)) return &f->error;
    if (auto* u = std::get_if<tasks::TaskUnknown>(&s)) return &u->error;
    return nullptr;
  }
  // Polls (with a fresh executor each time, as after restarts) until the step is not Running.
  tasks::TaskStep poll_until_done(const tasks::TaskRecord& r) const {
    for (int i = 0; i < 200; ++i) {
      auto s = executor().step(r, Op::poll);
      if (!std::holds_alternative<tasks::TaskProgress>(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return executor().step(r, Op::poll);
  }
  test::ScratchDir dir_;
  fs::path data_, workspace_;
};

TEST(ShellTaskPath, TheDaemonsEntriesThenTheToolFoldersNeverAnEmptyEntryOfItsOwn) {
  test::ScratchDir home;
  const auto local_bin = (home.path() / ".local" / "bin").string();
  fs::create_directories(local_bin);
  test::ScopedEnv home_env("HOME", home.path().string());
  const struct {
    std::optional<std::string> path;
    std::string starts_with;
  } rows[] = {
      {std::nullopt, local_bin + ":"},
      {"", local_bin + ":"},
      {"/nowhere/a::/nowhere/b", "/nowhere/a::/nowhere/b:" + local_bin + ":"},
      {local_bin + ":/nowhere/a", local_bin + ":/nowhere/a:/"},  // listed once
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.value_or("(unset)"));
    test::ScopedEnv path_env("PATH", row.path);
    const auto path = supervised_path_env();
    EXPECT_TRUE(path.starts_with(row.starts_with)) << path;
    EXPECT_FALSE(path.ends_with(":")) << path;
    EXPECT_NE((":" + path + ":").find(":/bin:"), std::string::npos) << path;
  }
}

TEST_F(ShellTasks, RunsOnceAndReportsFromTheFilesAlone) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  const auto r = record(json{{"command", "  sleep 0.3; echo out; echo err >&2; echo x > made.txt  "}});
  const auto first = executor().step(r, Op::start);
  ASSERT_TRUE(std::holds_alternative<tasks::TaskProgress>(first)) << (error_of(first) ? error_of(first)->message : "");
  EXPECT_EQ(std::get<tasks::TaskProgress>(first).checkpoint["program"], "velquine-process-supervisor");
  const fs::path folder = data_ / "tasks" / "task-1";
  std::ifstream cmd(folder / "command.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>()),
            "  sleep 0.3; echo out; echo err >&2; echo x > made.txt  ");
  // A second start never launches again.
  const auto again = executor().step(r, Op::start);
  EXPECT_TRUE(std::holds_alternative<tasks::TaskProgress>(again) || std::holds_alternative<tasks::TaskCompleted>(again));

  const auto done = poll_until_done(r);
  ASSERT_TRUE(std::holds_alternative<tasks::TaskCompleted>(done)) << (error_of(done) ? error_of(done)->message : "");
  const auto& result = std::get<tasks::TaskCompleted>(done).result;
  EXPECT_EQ(result.value["exitCode"], 0);
  EXPECT_EQ(result.value["stdout"], "out\n");
  EXPECT_EQ(result.value["stderr"], "err\n");
  EXPECT_EQ(result.value["timedOut"], false);
  ASSERT_EQ(result.artifacts.size(), 2u);
  EXPECT_EQ(result.artifacts[0].name, "stdout.log");
  EXPECT_TRUE(fs::exists(workspace_ / "made.txt"));
}

// The supervisor starts on the port fence's thread, so the task's command inherits the fence.
TEST_F(ShellTasks, TheCommandCannotConnectToTheDaemonsPorts) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  test::LoopbackListener api, other;
  process::FencedPort fence(api.port());
  const std::string command = test::shell_connection_probe(api.port()) + "; " + test::shell_connection_probe(other.port());
  const auto r = record(json{{"command", command}});
  const auto first = executor().step(r, Op::start);
  ASSERT_TRUE(std::holds_alternative<tasks::TaskProgress>(first)) << (error_of(first) ? error_of(first)->message : "");
  const auto done = poll_until_done(r);
  ASSERT_TRUE(std::holds_alternative<tasks::TaskCompleted>(done)) << (error_of(done) ? error_of(done)->message : "");
  EXPECT_EQ(std::get<tasks::TaskCompleted>(done).result.value["stdout"],
            "refused-" + std::to_string(api.port()) + "\nreached-" + std::to_string(other.port()) + "\n");
}

TEST_F(ShellTasks, ExitCodeOfACommandThatEndedWhileNoDaemonWatched) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  const auto r = record(json{{"command", "sleep 0.4; exit 4"}});
  ASSERT_TRUE(std::holds_alternative<tasks::TaskProgress>(executor().step(r, Op::start)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto done = executor().step(r, Op::poll);  // a new executor: nothing in memory
  ASSERT_NE(error_of(done), nullptr);
  EXPECT_EQ(error_of(done)->code, "PROCESS_EXIT");
  EXPECT_EQ(error_of(done)->message, "Command failed with exit code 4.");
}

TEST_F(ShellTasks, DeadlineKillsTheCommandAndItsChildren) {
  if (auto reason = process::sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  const auto r = record(json{{"command", "sleep 966.201 & echo started; wait"}, {"timeout_ms", 60000}});
  ASSERT_TRUE(std::holds_alternative<tasks::TaskProgress>(executor().step(r, Op::start)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto step = executor().step(r, Op::deadline);
  ASSERT_NE(error_of(step), nullptr);
  EXPECT_EQ(error_of(step)->code, "DEADLINE_EXCEEDED");
  EXPECT_EQ(error_of(step)->message.rfind("Error: Command timed out.\n[stdout]\nstarted", 0), 0u) << error_of(step)->message;
  ASSERT_TRUE(std::holds_alternative<tasks::TaskFailed>(step));
  EXPECT_TRUE(test::eventually_no_marker("966.201"));
}

TEST_F(ShellTasks, RefusalsAndUnprovableStates) {
  auto no_context = record(json{{"command", "true"}});
  no_context.origin->context = nullptr;
  struct Case {
    tasks::TaskRecord r;
    Op op;
    const char* code;
    const char* message;
  };
  auto wrong_tool = record(json{{"command", "true"}});
  wrong_tool.tool_id = "@velquine.core:other";
  auto gone_root = record(json{{"command", "true"}});
  gone_root.origin->context = json{{"workspaceRoot", (workspace_ / "gone").string()}};
  const Case cases[] = {
      {wrong_tool, Op::start, "NOT_FOUND", "shell executor does not own @velquine.core:other"},
      {record(json{{"cmd", "true"}}), Op::start, "INVALID_ARGUMENT", "invalid shell arguments: missing field `command`"},
      {record(json{{"command", "  "}}), Op::start, "INVALID_ARGUMENT", "Error: Missing required parameter 'command'."},
      {record(json{{"command", "true"}, {"timeout_ms", 0}}), Op::start, "INVALID_ARGUMENT",
       "Error: Parameter 'timeout_ms' must be >= 1."},
      {no_context, Op::start, "UNAUTHENTICATED", "shell execution requires a trusted origin context"},
      // The file system's message, as everywhere the daemon gives one.
      {gone_root, Op::start, "INVALID_ARGUMENT",
       "Error: sandbox root is unavailable (No such file or directory (os error 2))."},
      {record(json{{"command", "true"}}, "task-2"), Op::poll, "PROCESS_NOT_VERIFIED",
       "shell process receipt is absent; the command was not run again"},
  };
  for (const auto& c : cases) {
    const auto s = executor().step(c.r, c.op);
    ASSERT_NE(error_of(s), nullptr) << c.message;
    EXPECT_EQ(error_of(s)->code, c.code);
    EXPECT_EQ(error_of(s)->message, c.message);
  }
  EXPECT_FALSE(fs::exists(data_ / "tasks" / "task-2" / "command.txt"));
  // A recorded command without a receipt is never started again.
  fs::create_directories(data_ / "tasks" / "task-3");
  std::ofstream(data_ / "tasks" / "task-3" / "command.txt") << "true";
  auto s = executor().step(record(json{{"command", "true"}}, "task-3"), Op::start);
  EXPECT_EQ(error_of(s)->code, "PROCESS_NOT_VERIFIED");
  std::ofstream(data_ / "tasks" / "task-3" / "process-not-started") << "spawn failed";
  s = executor().step(record(json{{"command", "true"}}, "task-3"), Op::start);
  EXPECT_EQ(error_of(s)->code, "COMMAND_ALREADY_RECORDED");
  EXPECT_FALSE(fs::exists(data_ / "tasks" / "task-3" / "process-not-started"));
}

// A task folder that cannot be made: the system's message with its number.
TEST_F(ShellTasks, ATaskFolderThatCannotBeMadeCarriesTheSystemsMessage) {
  std::ofstream(data_ / "tasks") << "a file where the tasks folder belongs";
  const auto s = executor().step(record(json{{"command", "true"}}, "task-9"), Op::start);
  ASSERT_NE(error_of(s), nullptr);
  EXPECT_EQ(error_of(s)->code, "TASK_DIR");
  EXPECT_EQ(error_of(s)->message,
            "failed to create " + (data_ / "tasks" / "task-9").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace vq::tool::shell
