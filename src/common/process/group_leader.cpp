#include "common/process/group_leader.hpp"

#include "common/fs/read_file.hpp"
#include "common/process/proc_stat.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace vq::process {
namespace {

std::mutex g_mu;
std::filesystem::path g_dir;

std::string stat_after_name(pid_t pid) { return proc_stat_after_name(std::to_string(pid)); }

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. A pid
// reused by another process has another start time.
std::optional<std::string> start_time_of(pid_t pid) {
  std::istringstream rest(stat_after_name(pid));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return std::nullopt;
}

// How many pid namespaces deep a process is (the NSpid line of its status); 0 when unknown.
std::size_t pid_namespace_depth(pid_t pid) {
  std::error_code ec;
  std::istringstream in(
      read_file("/proc/" + std::to_string(pid) + "/status", ec, kProcFileBound, Links::follow).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream ids(line.substr(6));
    std::size_t n = 0;
    for (std::string id; ids >> id;) ++n;
    return n;
  }
  return 0;
}

// Waits, briefly, until a stop reaches the process: it takes effect on the way back to user
// space, so a fork under way finishes first and its child is then there to be seen.
void await_stopped(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string rest = stat_after_name(pid);
    if (rest.empty() || rest[0] == 'T' || rest[0] == 't' || rest[0] == 'Z' || rest[0] == 'X') return;
    ::usleep(200);
  }
}

// The children of `parent` that each start a pid namespace of their own.
std::vector<pid_t> namespace_children(pid_t parent) {
  std::vector<pid_t> found;
  const std::size_t depth = pid_namespace_depth(parent);
  if (depth == 0) return found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::istringstream rest(stat_after_name(pid));
    std::string state;
    long long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    if (pid_namespace_depth(pid) > depth) found.push_back(pid);
  }
  return found;
}

[[noreturn]] void fail_in_child(int report_fd) {
  const int err = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

pid_t start_group_leader(const LeaderSpawn& spawn) noexcept {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -err;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the daemon has other threads.
    if (::setpgid(0, 0) != 0) fail_in_child(report[1]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report[1]);
    if (::getppid() != parent) ::_exit(127);  // the daemon died before the line above
    if (::dup2(spawn.stdin_fd, STDIN_FILENO) < 0 || ::dup2(spawn.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(spawn.stderr_fd, STDERR_FILENO) < 0)
      fail_in_child(report[1]);
    if (spawn.line.working_dir() != nullptr && ::chdir(spawn.line.working_dir()) != 0) fail_in_child(report[1]);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the daemon but the three descriptors and the report pipe (closed by exec).
    const auto keep = static_cast<unsigned>(report[1]);
    if ((keep > 3 && ::close_range(3, keep - 1, 0) != 0) || ::close_range(keep + 1, ~0U, 0) != 0) {
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != report[1]) ::close(fd);
    }
    ::execve(spawn.line.path(), spawn.line.argv(), spawn.line.envp());
    fail_in_child(report[1]);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -err;
  }
  return pid;
}

void set_process_group_record_dir(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::lock_guard lock(g_mu);
  g_dir = std::move(dir);
}

void record_process_group(pid_t pgid) noexcept {
  try {
    std::lock_guard lock(g_mu);
    if (g_dir.empty()) return;
    const auto start = start_time_of(pgid);
    if (!start) return;
    std::ofstream(g_dir / std::to_string(pgid)) << *start;
  } catch (...) {
  }
}

void forget_process_group(pid_t pgid) noexcept {
  try {
    std::lock_guard lock(g_mu);
    if (g_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove(g_dir / std::to_string(pgid), ec);
  } catch (...) {
  }
}

std::size_t sweep_recorded_process_groups(const std::filesystem::path& dir) noexcept {
  std::size_t killed = 0;
  try {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      pid_t pgid = 0;
      try {
        pgid = static_cast<pid_t>(std::stol(name));
      } catch (...) {
      }
      std::error_code read_ec;
      std::string recorded;
      std::istringstream(read_file(it->path(), read_ec, kProcFileBound, Links::refuse_last).value_or("")) >> recorded;
      // The leader may be gone (killed with the daemon) while the rest of its group lives:
      // then the group id still names that group, as no new group can take an id in use.
      const auto now = pgid > 1 ? start_time_of(pgid) : std::nullopt;
      if (pgid > 1 && (!now || *now == recorded) && ::kill(-pgid, SIGKILL) == 0) ++killed;
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
    }
  } catch (...) {
  }
  return killed;
}

void signal_process_group(pid_t leader, int sig) noexcept {
  if (leader <= 1) return;
  try {
    // Stopped, the group can neither start a child nor lose its leader while it is looked at.
    if (::kill(-leader, SIGSTOP) != 0) {
      ::kill(leader, sig);
      return;
    }
    await_stopped(leader);
    // A sandbox (bubblewrap) runs in a pid namespace of its own, takes a session of its own and
    // only dies with its parent once it has set that up: a leader ended in its first moments
    // would leave it running. Killing its first process ends the whole namespace.
    for (const pid_t child : namespace_children(leader)) ::kill(child, SIGKILL);
  } catch (...) {
  }
  ::kill(-leader, sig);
  if (sig != SIGKILL) ::kill(-leader, SIGCONT);
}

}  // namespace vq::process
