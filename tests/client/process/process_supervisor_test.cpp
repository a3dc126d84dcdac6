// Supervised commands with the real daemon binary in supervisor mode: receipts on disk, the
// deadline, termination of the whole group, and a second host (a restarted daemon) that
// finds a running command from its receipt alone.
#include "client/process/process_supervisor.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/build_paths.hpp"
#include "support/error_of.hpp"
#include "support/process/marker_processes.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace vq::process {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

std::optional<ProcessExitReceipt> wait_exit_receipt(const fs::path& p, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (auto r = read_exit_receipt(p)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

using test::process_with_marker;

// Runs the supervisor directly and returns its exit status.
int run_supervisor(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
  args.insert(args.begin(), {vq::test::daemon_binary(), kProcessSupervisorSwitch});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  for (const auto& e : extra_env) env_texts.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, vq::test::daemon_binary(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class Supervised : public ::testing::Test {
 protected:
  ProcessLaunchSpec spec(std::vector<std::string> args, std::uint64_t deadline = unix_time_ms() + 60000) {
    ProcessLaunchSpec s;
    s.program = "/bin/sh";
    s.args = std::move(args);
    s.cwd = dir_.path().string();
    s.path_env = "/usr/bin:/bin";
    s.stdout_path = task_ / "stdout.log";
    s.stderr_path = task_ / "stderr.log";
    s.receipt_path = task_ / "executor-receipt.json";
    s.exit_receipt_path = task_ / "exit.json";
    s.deadline_unix_ms = deadline;
    return s;
  }
  test::ScratchDir dir_;
  fs::path task_ = dir_.path() / "tasks" / "t1";
  SupervisedProcessHost host_{vq::test::daemon_binary()};
};

TEST_F(Supervised, RunsToTheEndAndRecordsHowItEnded) {
  const auto receipt = host_.launch(spec({"-c", "sleep 0.2; echo hi; echo oops >&2; exit 3"}));
  EXPECT_EQ(receipt.program, "velquine-process-supervisor");
  EXPECT_GT(receipt.child_pid, 1u);
  EXPECT_EQ(receipt.child_pid, receipt.child_process_group);
  EXPECT_EQ(read_process_receipt(task_ / "executor-receipt.json"), receipt);
  const auto exit = wait_exit_receipt(task_ / "exit.json");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
  EXPECT_FALSE(exit->signal);
  EXPECT_FALSE(exit->timed_out);
  EXPECT_FALSE(fs::exists(task_ / "exit.json.partial"));
  EXPECT_EQ(fs::status(task_ / "exit.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto [out, err] = host_.read_output_tails(task_ / "stdout.log", task_ / "stderr.log");
  EXPECT_EQ(out.text, "hi\n");
  EXPECT_EQ(err.text, "oops\n");
  // Never a second process for the same receipt.
  try {
    host_.launch(spec({"-c", "true"}));
    ADD_FAILURE() << "second launch accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "process receipt already exists; refusing to start another process");
  }
}

TEST_F(Supervised, ARestartedDaemonFindsTheCommandAndItsExitCode) {
  // The command ends only once the test has seen it running: a timed end could come first on a
  // busy machine.
  const fs::path go = dir_.path() / "go";
  const auto receipt =
      host_.launch(spec({"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit 7"}));
  // A new host with nothing in memory, as after a restart: only the files.
  const SupervisedProcessHost restarted{vq::test::daemon_binary()};
  const auto found = read_process_receipt(task_ / "executor-receipt.json");
  ASSERT_TRUE(found);
  EXPECT_EQ(restarted.probe(*found), ProcessProbe::running);
  std::ofstream(go).put('\n');
  const auto exit = wait_exit_receipt(task_ / "exit.json");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 7);
  for (int i = 0; i < 100 && restarted.probe(*found) != ProcessProbe::gone; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(restarted.probe(*found), ProcessProbe::gone);
  restarted.terminate(*found);  // gone: nothing to signal, no error
  (void)receipt;
}

TEST_F(Supervised, TerminateKillsTheWholeGroup) {
  const auto receipt = host_.launch(spec({"-c", "sleep 977.101 & sleep 977.102; wait"}));
  ASSERT_TRUE(process_with_marker("977.101"));
  host_.terminate(receipt);
  const auto exit = wait_exit_receipt(task_ / "exit.json");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, 9);
  EXPECT_TRUE(test::eventually_no_marker("977.101"));
  EXPECT_TRUE(test::eventually_no_marker("977.102"));
}

TEST_F(Supervised, DeadlineInThePastKillsAtTheFirstCheck) {
  fs::create_directories(task_);
  EXPECT_EQ(run_supervisor({(task_ / "exit.json").string(), dir_.path().string(), "/usr/bin:/bin", "+1", "/bin/sh",
                            "-c", "sleep 30"}),
            124);
  const auto exit = read_exit_receipt(task_ / "exit.json");
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->timed_out);
  EXPECT_EQ(exit->signal, 9);
  EXPECT_FALSE(exit->code);
}

TEST_F(Supervised, SupervisorArgumentsAndSetUpFailures) {
  fs::create_directories(task_);
  const std::string exit_path = (task_ / "exit.json").string();
  const std::string cwd = dir_.path().string();
  EXPECT_EQ(run_supervisor({exit_path, cwd}), 2);
  EXPECT_EQ(run_supervisor({exit_path, cwd, "/bin", "-5", "/bin/sh"}), 2);
  EXPECT_EQ(run_supervisor({exit_path, cwd, "/bin", "", "/bin/sh"}), 2);
  EXPECT_EQ(run_supervisor({exit_path, cwd, "/bin", "1", "-c"}), 2);
  // A program of white space only, of any kind, is empty.
  for (const char* blank : {" \t", "\u3000", "\u00a0\u2003"})
    EXPECT_EQ(run_supervisor({exit_path, cwd, "/bin", "99999999999999", blank}), 2) << blank;
  EXPECT_FALSE(fs::exists(exit_path));
  // A missing program: no code, the error number as signal.
  EXPECT_EQ(run_supervisor({exit_path, cwd, "/bin", "99999999999999", "/no/such/program"}), 127);
  auto exit = read_exit_receipt(exit_path);
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->code);
  EXPECT_EQ(exit->signal, ENOENT);
  // Unreadable sandbox mounts: refused before anything runs.
  EXPECT_EQ(run_supervisor({exit_path, cwd, "/bin", "99999999999999", "/bin/true"}, {"VELQUINE_SANDBOX_MOUNTS=nope"}),
            127);
  exit = read_exit_receipt(exit_path);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 127);
}

TEST_F(Supervised, SandboxedCommandCannotWriteTheDataDirectory) {
  if (auto reason = sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  const fs::path data = fs::canonical(dir_.path()) / "data";
  const fs::path ws = data / "workspaces" / "w";
  fs::create_directories(ws);
  auto s = spec({"-c", "echo x > " + (data / "f").string() + "; echo y > " + (ws / "g").string()});
  s.cwd = ws.string();
  s.mounts = WorkspaceMounts{ws.string(), {}, {}, {}, data.string()};
  host_.launch(s);
  const auto exit = wait_exit_receipt(task_ / "exit.json");
  ASSERT_TRUE(exit);
  EXPECT_FALSE(fs::exists(data / "f"));
  EXPECT_TRUE(fs::exists(ws / "g"));
  EXPECT_NE(read_all(task_ / "stderr.log").find("Read-only file system"), std::string::npos);
}

// The system's failures end with its message and number.
TEST_F(Supervised, FileSystemFailuresCarryTheSystemsMessage) {
  std::ofstream(dir_ / "tasks") << "a file where the tasks folder belongs";
  const fs::path plain = dir_ / "tasks";
  const struct {
    const char* what;
    std::function<void()> run;
    std::string message;
  } rows[] = {
      {"log folder", [&] { host_.launch(spec({"-c", "true"})); },
       "failed to create " + task_.string() + ": Not a directory (os error 20)"},
      {"exit receipt", [&] { write_exit_receipt(dir_ / "missing" / "exit.json", 0, std::nullopt, false); },
       "failed to open exit receipt: No such file or directory (os error 2)"},
      {"exclusive file", [&] { create_exclusive_file(dir_ / "missing" / "receipt.json", "{}"); },
       "failed to create " + (dir_ / "missing" / "receipt.json").string() + ": No such file or directory (os error 2)"},
      {"process receipt", [&] { read_process_receipt(plain / "executor-receipt.json"); },
       "failed to read " + (plain / "executor-receipt.json").string() + ": Not a directory (os error 20)"},
  };
  for (const auto& row : rows) EXPECT_EQ(test::error_of<std::runtime_error>(row.run), row.message) << row.what;
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST(ProcessReceipts, FormatsAndRules) {
  test::ScratchDir dir;
  const auto r = parse_exit_receipt(R"({"schema":"velquine.process-exit/v1","code":null,"timedOut":false,"finishedAtUnixMs":1})");
  EXPECT_FALSE(r.code);
  EXPECT_FALSE(r.signal);
  EXPECT_THROW(parse_process_receipt(R"({"schema":"velquine.process-receipt/v1","pid":2,"processGroup":2,
      "startTimeTicks":1,"childPid":0,"childProcessGroup":0,"childStartTimeTicks":0,
      "program":"velquine-process-supervisor","cwd":"/"})"),
               std::runtime_error);
  std::ofstream(dir / "other.json") << "{\"schema\":\"x\",\"timedOut\":true,\"finishedAtUnixMs\":1}";
  try {
    read_exit_receipt(dir / "other.json");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unexpected process exit schema 'x'");
  }
  write_exit_receipt(dir / "exit.json", 1, std::nullopt, false);
  write_exit_receipt(dir / "exit.json", 2, std::nullopt, true);
  EXPECT_EQ(read_exit_receipt(dir / "exit.json")->code, 2);
  EXPECT_FALSE(fs::exists(dir / "exit.json.partial"));
  std::ofstream(dir / "stdout.log") << "x";
  std::ofstream(dir / "notes.txt") << "x";
  fs::permissions(dir / "stdout.log", fs::perms(0644));
  fs::permissions(dir / "notes.txt", fs::perms(0644));
  restrict_process_file(dir / "stdout.log");
  restrict_process_file(dir / "notes.txt");
  EXPECT_EQ(fs::status(dir / "stdout.log").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir / "notes.txt").permissions() & fs::perms::all, fs::perms(0644));
  // A long log: its last 51,200 bytes, starting on a whole character.
  std::string big(60000 - 51200 - 1, 'a');
  big += "\xc3\xa9";  // é straddles the cut
  big += std::string(51199, 'b');
  std::ofstream(dir / "big.log") << big;
  const auto tail = read_log_tail(dir / "big.log");
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(tail.text, std::string(51199, 'b'));
  EXPECT_FALSE(read_log_tail(dir / "missing.log").truncated);
}

}  // namespace
}  // namespace vq::process
