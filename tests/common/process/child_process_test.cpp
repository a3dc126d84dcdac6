#include "common/process/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace vq::process
