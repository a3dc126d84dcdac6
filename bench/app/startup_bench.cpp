// Process start to the readiness line, on an empty data directory: fork/exec of the daemon
// binary (bin/velquined next to this benchmark's folder), then SIGTERM and reap outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path daemon_binary() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "velquined";
}

void BM_StartToReadiness(benchmark::State& state) {
  const std::string binary = daemon_binary().string();
  for (auto _ : state) {
    char tmpl[] = "/tmp/vq-startup-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string data = dir + "/data";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const std::string home = "HOME=" + dir;
    char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--data-dir"), const_cast<char*>(data.c_str()),
                    const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
    char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("SPDLOG_LEVEL=info"), nullptr};

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    char buf[4096];
    bool ready = false;
    while (!ready) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      ready = seen.find("VELQUINE_DAEMON_READY http://") != std::string::npos &&
              seen.find('\n', seen.find("VELQUINE_DAEMON_READY")) != std::string::npos;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    std::filesystem::remove_all(dir);
    if (!ready) {
      state.SkipWithError("no readiness line");
      break;
    }
  }
}
BENCHMARK(BM_StartToReadiness)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
