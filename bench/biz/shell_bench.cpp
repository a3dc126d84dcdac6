// Shell command round trips: the floor (posix_spawn of /bin/true, no sandbox), the same
// program inside the sandbox, then also behind the port fence as the shell tool runs it, the
// whole shell.run call (fenced, with a daemon port held), the one-time set-up of a fence for a
// new set of ports, and the echo latency of a sandboxed program on a pseudo-terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "biz/tool/core_tools.hpp"
#include "common/process/port_fence.hpp"
#include "common/process/sandbox.hpp"
#include "common/runtime/runtime.hpp"
// The loopback port the tests use, standing for the daemon's API.
#include "../../tests/support/process/loopback_listener.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int spawn_wait(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("vq-shell-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "data" / "workspaces" / "w");
    root = fs::canonical(root);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  vq::process::WorkspaceMounts mounts() const {
    return {(root / "data" / "workspaces" / "w").string(), {}, {}, {}, (root / "data").string()};
  }
};

void BM_UnsandboxedSpawnTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(spawn_wait("/bin/true", {}));
}
BENCHMARK(BM_UnsandboxedSpawnTrue)->Unit(benchmark::kMillisecond);

void BM_SandboxedTrue(benchmark::State& state) {
  if (auto reason = vq::process::sandbox_unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  Scratch s;
  auto built = vq::process::sandboxed_command(s.mounts(), "/bin/true", {});
  const auto cmd = std::get<vq::process::SandboxedCommand>(built);
  for (auto _ : state) benchmark::DoNotOptimize(spawn_wait(cmd.program, cmd.args));
}
BENCHMARK(BM_SandboxedTrue)->Unit(benchmark::kMillisecond);

// The sandboxed program started on the fence's thread, as every command is: the fence is set up
// before the timing starts, so this is the per-command cost.
void BM_FencedSandboxedTrue(benchmark::State& state) {
  if (auto reason = vq::process::sandbox_unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  Scratch s;
  vq::test::LoopbackListener api;
  vq::process::FencedPort fence(api.port());
  auto built = vq::process::sandboxed_command(s.mounts(), "/bin/true", {});
  const auto cmd = std::get<vq::process::SandboxedCommand>(built);
  (void)vq::process::run_fenced([] {});
  for (auto _ : state) {
    int st = -1;
    (void)vq::process::run_fenced([&] { st = spawn_wait(cmd.program, cmd.args); });
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_FencedSandboxedTrue)->Unit(benchmark::kMillisecond);

// The one-time cost of a fence for a set of ports not seen before (65,535 Landlock rules and
// the domain made of them); paid at the first command after a listener comes or goes.
void BM_FenceSetUpForNewPorts(benchmark::State& state) {
  if (auto reason = vq::process::port_fence_unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  for (auto _ : state) {
    vq::test::LoopbackListener api;  // a new port each time: a new set
    vq::process::FencedPort fence(api.port());
    (void)vq::process::run_fenced([] {});
  }
}
BENCHMARK(BM_FenceSetUpForNewPorts)->Unit(benchmark::kMillisecond)->Iterations(10);

// The whole tool call: mounts, guard, sandbox, fence, pipes, process group, wait, capture.
void BM_ShellRunTrueRoundTrip(benchmark::State& state) {
  if (auto reason = vq::process::sandbox_unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  Scratch s;
  vq::test::LoopbackListener api;
  vq::process::FencedPort fence(api.port());
  (void)vq::process::run_fenced([] {});  // the fence's one-time set-up stays out of the timing
  auto runtime = vq::rt::Runtime::create();
  auto tool = std::make_shared<vq::tool::ShellRunTool>(vq::tool::ShellToolState{
      s.root / "data" / "workspaces" / "w", std::nullopt, std::make_shared<vq::ToolLimits>(), nullptr, std::nullopt});
  for (auto _ : state) {
    auto out = runtime->block_on(tool->execute(nlohmann::json{{"command", "true"}}));
    if (!out.ok) state.SkipWithError(out.message.value_or("failed").c_str());
  }
}
BENCHMARK(BM_ShellRunTrueRoundTrip)->Unit(benchmark::kMillisecond);

// One byte typed into a sandboxed `cat` on a raw pseudo-terminal until it comes back.
void BM_PtyEchoLatency(benchmark::State& state) {
  if (auto reason = vq::process::sandbox_unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  Scratch s;
  auto built = vq::process::sandboxed_command(s.mounts(), "/bin/cat", {}, {.keep_terminal = true});
  auto cmd = std::get<vq::process::SandboxedCommand>(built);
  int master = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  const pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
  if (pid == 0) {
    std::vector<char*> argv{cmd.program.data()};
    for (auto& a : cmd.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(cmd.program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  char c = 'x', back = 0;
  for (auto _ : state) {
    if (::write(master, &c, 1) != 1) break;
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, 5000);
    if (::read(master, &back, 1) != 1) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
}
BENCHMARK(BM_PtyEchoLatency)->Unit(benchmark::kMicrosecond);

}  // namespace
