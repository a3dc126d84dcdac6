#include "client/mcp/mcp_process.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/process/sandbox.hpp"

namespace vq::mcp::detail {
namespace asio = boost::asio;

SpawnedChild spawn_child(const std::string& command, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  // A third-party server gets the daemon's environment without the daemon's own secrets (its
  // API token above all, which would let the server drive the daemon); the entry's own
  // variables are set as given.
  std::map<std::string, std::string> child_env = process::shell_environment(process::current_environment());
  for (const auto& [k, v] : env) child_env[k] = v;
  process::SpawnRequest request;
  request.program = command;
  request.args = args;
  request.environment = process::environment_entries(child_env);
  // What a server starts (a package runner's real server, say) is stopped with it, and none
  // outlives a daemon that was killed.
  request.own_process_group = true;
  return process::spawn_child(request);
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
