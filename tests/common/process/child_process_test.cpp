#include "common/process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/process/group_leader.hpp"
#include "common/process/port_fence.hpp"
#include "common/process/sandbox.hpp"
#include "support/process/marker_processes.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::process {
namespace {

ChildCommand shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  ChildCommand c;
  c.spawn.program = "sh";
  c.spawn.args = {"-c", std::move(script)};
  c.spawn.environment = std::move(env);
  return c;
}

TEST(ChildProcess, RunsWithExactlyTheGivenEnvironmentAndCapsOutput) {
  auto runtime = rt::Runtime::create({.worker_threads = 2});

  ChildCommand env_only = shell("env | sort", {"PATH=/usr/bin:/bin", "ONLY=1"});
  ChildResult r = runtime->block_on(run_child(env_only));
  EXPECT_EQ(r.stdout_bytes, "ONLY=1\nPATH=/usr/bin:/bin\nPWD=" + std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(r.exit_code, 0);

  // Output past the cap is drained, so a chatty child still finishes.
  ChildCommand chatty = shell("head -c 1000000 /dev/zero; echo err >&2; exit 4");
  chatty.output_limit = 10;
  r = runtime->block_on(run_child(chatty));
  EXPECT_EQ(r.stdout_bytes, std::string(10, '\0'));
  EXPECT_EQ(r.stderr_bytes, "err\n");
  EXPECT_EQ(r.exit_code, 4);
}

TEST(ChildProcess, BareNamesAreSearchedInTheChildsPath) {
  test::ScratchDir dir;
  test::write_text(dir / "bin/hello-vq", "#!/bin/sh\necho hello\n");
  ::chmod((dir / "bin/hello-vq").c_str(), 0755);
  auto runtime = rt::Runtime::create({.worker_threads = 2});

  ChildCommand c;
  c.spawn.program = "hello-vq";
  c.spawn.environment = {"PATH=/nowhere:" + (dir / "bin").string()};
  EXPECT_EQ(runtime->block_on(run_child(c)).stdout_bytes, "hello\n");

  c.spawn.environment = {"PATH=/usr/bin:/bin"};
  try {
    runtime->block_on(run_child(c));
    ADD_FAILURE() << "started a program that is not on the path";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// bubblewrap's sandbox takes a session of its own and ties its life to its parent only once it
// has set up: a command ended at any moment of its start, by either signal, still ends whole.
TEST(ChildProcess, ASandboxedCommandEndedWhileItStartsLeavesNothingRunning) {
  if (auto reason = sandbox_unavailable_reason()) GTEST_SKIP() << *reason;
  auto built = sandboxed_command(WorkspaceMounts{}, "/bin/sh", {"-c", "sleep 987.611 & wait"});
  ASSERT_TRUE(std::holds_alternative<SandboxedCommand>(built)) << std::get<std::string>(built);
  const auto& cmd = std::get<SandboxedCommand>(built);
  for (int i = 0; i < 24; ++i) {
    SpawnedChild spawned;
    SpawnRequest request{cmd.program, cmd.args, {"PATH=/usr/bin:/bin"}, {}, true};
    ASSERT_FALSE(run_fenced([&] { spawned = spawn_child(request); }));
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 12)));
    ChildProcess child(spawned.pid, true);
    signal_process_group(spawned.pid, i % 2 ? SIGTERM : SIGKILL);
    for (int w = 0; w < 2000 && !child.try_wait(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(child.try_wait());
    ASSERT_TRUE(test::eventually_no_marker("987.611")) << "ended after " << 250 * (i % 12) << " us";
  }
}

}  // namespace
}  // namespace vq::process
