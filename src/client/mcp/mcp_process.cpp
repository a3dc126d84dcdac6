#include "client/mcp/mcp_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace vq::mcp::detail {
namespace asio = boost::asio;

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  kill();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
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
  if (r == pid_) status_ = st;
  return true;
}

void ChildProcess::kill() noexcept {
  if (!reaped_) ::kill(pid_, SIGKILL);
}

namespace {

[[noreturn]] void throw_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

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

// The daemon's environment with `extra` laid over it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && extra.count(std::string(entry.substr(0, eq))) != 0) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw_errno(rc, "posix_spawn_file_actions_init");
    if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      throw_errno(rc, "posix_spawnattr_init");
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void dup_to(int fd, int target) { check(::posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
  void close_from(int lowest) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    check(::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
#else
    (void)lowest;  // every descriptor of the daemon is opened close-on-exec
#endif
  }
  // The child starts with no blocked signal and with SIGPIPE at its default even though the
  // daemon ignores it (ignored signals survive exec).
  void default_signals() {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    check(::posix_spawnattr_setsigmask(&attr_, &none));
    check(::posix_spawnattr_setsigdefault(&attr_, &defaults));
    check(::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  int spawn(const std::string& command, char* const* argv, char* const* envp) {
    pid_t pid = -1;
    check(::posix_spawnp(&pid, command.c_str(), &actions_, &attr_, argv, envp));
    return pid;
  }

 private:
  static void check(int rc) {
    if (rc != 0) throw_errno(rc, "posix_spawn");
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

SpawnedChild spawn_child(const std::string& command, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  std::vector<std::string> argv_texts{command};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  SpawnSetup setup;
  setup.dup_to(in.read.get(), STDIN_FILENO);
  setup.dup_to(out.write.get(), STDOUT_FILENO);
  setup.dup_to(err.write.get(), STDERR_FILENO);
  setup.close_from(3);
  setup.default_signals();
  SpawnedChild child;
  child.pid = setup.spawn(command, argv.data(), envp.data());
  set_non_blocking(in.write.get());
  set_non_blocking(out.read.get());
  set_non_blocking(err.read.get());
  child.stdin_fd = std::move(in.write);
  child.stdout_fd = std::move(out.read);
  child.stderr_fd = std::move(err.read);
  return child;
}

rt::Task<bool> wait_fd(int fd, bool for_write, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto left = deadline ? *deadline - std::chrono::steady_clock::now() : std::chrono::steady_clock::duration{};
  if (deadline && left <= std::chrono::steady_clock::duration::zero()) co_return false;
  // The descriptor only lends `fd` to the reactor for this one wait.
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
  struct Lend {
    asio::posix::stream_descriptor& d;
    ~Lend() { d.release(); }
  } lend{d};
  auto wait = d.async_wait(for_write ? asio::posix::stream_descriptor::wait_write
                                     : asio::posix::stream_descriptor::wait_read,
                           asio::use_awaitable);
  if (!deadline) {
    co_await std::move(wait);
    co_return true;
  }
  co_return co_await rt::timeout(left, std::move(wait));
}

rt::Task<void> drain_pipe(Fd fd, std::function<void(std::string_view)> sink) {
  std::array<char, 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
      sink(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) co_return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
    co_await wait_fd(fd.get(), false, std::nullopt);
  }
}

}  // namespace vq::mcp::detail
