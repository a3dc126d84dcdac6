#include "common/process/child_process.hpp"
#include "common/process/group_leader.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vq::process {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

[[noreturn]] void throw_errno(int err, const char* what) { throw SpawnError(err, std::generic_category(), what); }

// A write to a pipe whose reader has gone must fail with EPIPE, not end the daemon.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(errno, "fcntl");
}

std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name))
      return std::string_view(entry).substr(name.size() + 1);
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as exec will see it: a path is kept, a bare name is searched in the child's
// PATH (the system's default search path when it has none).
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) throw_errno(ENOENT, "spawn");
  if (program.find('/') != std::string::npos) return program;
  const std::string_view path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  throw_errno(ENOENT, "spawn");
}

class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw_errno(rc, "spawn");
    if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      throw_errno(rc, "spawn");
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void dup_to(int fd, int target) { check(::posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
  // Nothing of the daemon but the three pipes reaches the child.
  void close_others() { check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)); }
  void chdir(const char* dir) { check(::posix_spawn_file_actions_addchdir_np(&actions_, dir)); }
  // No blocked signal and SIGPIPE at its default although the daemon ignores it (ignored
  // signals survive exec); optionally a process group of its own.
  void default_signals(bool own_group) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    check(::posix_spawnattr_setsigmask(&attr_, &none));
    check(::posix_spawnattr_setsigdefault(&attr_, &defaults));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      check(::posix_spawnattr_setpgroup(&attr_, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(::posix_spawnattr_setflags(&attr_, flags));
  }
  pid_t spawn(const ExecLine& line) {
    pid_t pid = -1;
    check(::posix_spawn(&pid, line.path(), &actions_, &attr_, line.argv(), line.envp()));
    return pid;
  }

 private:
  static void check(int rc) {
    if (rc != 0) throw_errno(rc, "spawn");
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

rt::Task<void> feed_input(stream_descriptor in, std::string bytes) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(in, asio::buffer(bytes), token);
  // A child that exits or closes its input early just does not get the rest. Closing
  // here (the descriptor goes out of scope) tells the child that the input has ended.
}

rt::Task<void> read_to_end(stream_descriptor from, std::shared_ptr<std::string> into, std::size_t limit) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return;
    if (ec) throw std::system_error(ec.value(), std::generic_category(), "read");
    const std::size_t room = limit > into->size() ? limit - into->size() : 0;
    into->append(buf.data(), std::min(n, room));
  }
}

}  // namespace

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::vector<std::string> environment_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

SpawnedChild spawn_child(const SpawnRequest& request) {
  ignore_sigpipe_once();
  // Before the program is looked up: a NUL would cut the name the search tries.
  require_exec_text(request.program);
  std::vector<std::string> argv_texts{request.program};
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  const ExecLine line(resolve_program(request.program, request.environment), std::move(argv_texts),
                      request.environment, request.working_dir.string());

  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  SpawnedChild child;
  if (request.own_process_group) {
    LeaderSpawn leader{line, in.read.get(), out.write.get(), err.write.get()};
    child.pid = start_group_leader(leader);
    if (child.pid < 0) throw_errno(-child.pid, "spawn");
    record_process_group(child.pid);
  } else {
    SpawnSetup setup;
    setup.dup_to(in.read.get(), STDIN_FILENO);
    setup.dup_to(out.write.get(), STDOUT_FILENO);
    setup.dup_to(err.write.get(), STDERR_FILENO);
    setup.close_others();
    if (line.working_dir() != nullptr) setup.chdir(line.working_dir());
    setup.default_signals(false);
    child.pid = setup.spawn(line);
  }
  // The pipes' child ends close here with `in`, `out` and `err`, so the streams can end.
  set_non_blocking(in.write.get());
  set_non_blocking(out.read.get());
  set_non_blocking(err.read.get());
  child.stdin_fd = std::move(in.write);
  child.stdout_fd = std::move(out.read);
  child.stderr_fd = std::move(err.read);
  return child;
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  kill();
  // A killed child is gone within moments; waiting here leaves nothing to reap later.
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  if (group_) forget_process_group(pid_);
}

bool ChildProcess::try_wait() noexcept {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  reaped_ = true;
  if (group_) forget_process_group(pid_);
  if (r == pid_) status_ = st;
  return true;
}

void ChildProcess::kill() noexcept {
  if (reaped_) return;
  if (group_) signal_process_group(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::optional<int> ChildProcess::exit_code() const noexcept {
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

rt::Task<ChildResult> run_child(ChildCommand command) {
  command.spawn.own_process_group = true;
  SpawnedChild spawned = spawn_child(command.spawn);
  ChildProcess child(spawned.pid, true);

  auto executor = co_await asio::this_coro::executor;
  stream_descriptor input(executor, spawned.stdin_fd.release());
  stream_descriptor output(executor, spawned.stdout_fd.release());
  stream_descriptor errors(executor, spawned.stderr_fd.release());

  auto stdout_bytes = std::make_shared<std::string>();
  auto stderr_bytes = std::make_shared<std::string>();
  {
    using namespace asio::experimental::awaitable_operators;
    auto feed = feed_input(std::move(input), std::move(command.input));
    auto read_out = read_to_end(std::move(output), stdout_bytes, command.output_limit);
    auto read_err = read_to_end(std::move(errors), stderr_bytes, command.output_limit);
    co_await (std::move(feed) && std::move(read_out) && std::move(read_err));
  }

  // Both outputs have ended; the exit itself follows at once in the usual case.
  auto pause = std::chrono::milliseconds(1);
  while (!child.try_wait()) {
    co_await rt::sleep(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  co_return ChildResult{std::move(*stdout_bytes), std::move(*stderr_bytes), child.exit_code()};
}

}  // namespace vq::process
