// Black box: once the daemon has read its API token, the token is gone from its environment as
// another process of the same user sees it (/proc/<pid>/environ), while the rest of the
// environment stays and the token is still checked. Run as root, the daemon runs as "nobody"
// and the environment is read as "nobody" too, as any other program of that user could.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kEnvironNobody = 65534;
constexpr const char* kEnvironToken = "tok-5b0e7c1a-environ";
constexpr const char* kEnvironOtherToken = "tok-d41f9a36-environ";

void run_as_nobody() {
  ::setgroups(0, nullptr);
  if (::setgid(kEnvironNobody) != 0 || ::setuid(kEnvironNobody) != 0) ::_exit(125);
}

// The bytes of `path` as read by a process of user `uid` (this process's own user when it is
// not root); "" when it cannot be read.
std::string read_file_as(uid_t uid, const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(3);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(4);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bytes : std::string();
}

// Whether a process of user `uid` may run `path` (a build folder under a private home may not be).
bool executable_as(uid_t uid, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setgroups(0, nullptr);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TokenEnvironmentDaemon, TheTokenIsGoneFromTheEnvironmentOtherProcessesRead) {
  test::ScratchDir dir;
  // As root the daemon runs as "nobody" when that user can reach the binary; otherwise the bytes
  // its own user reads from /proc/<pid>/environ are checked all the same.
  const bool as_root = ::geteuid() == 0 && executable_as(kEnvironNobody, vq::test::daemon_binary());
  if (as_root) {
    ASSERT_EQ(::chown(dir.path().c_str(), kEnvironNobody, kEnvironNobody), 0);
  }
  const fs::path data_dir = dir.path() / "data";
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kEnvironToken},
                               {"VELQUINE_DAEMON_TOKEN", kEnvironOtherToken},
                               {"HOME", dir.path().string()},
                               {"VQ_ENVIRON_MARKER", "kept"}},
                              dir.path(),
                              as_root ? &run_as_nobody : nullptr});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  const uid_t user = as_root ? kEnvironNobody : ::geteuid();
  const std::string environ = read_file_as(user, "/proc/" + std::to_string(daemon.pid()) + "/environ");
  ASSERT_FALSE(environ.empty()) << "the daemon's environment could not be read as its own user";
  EXPECT_EQ(environ.find(kEnvironToken), std::string::npos);
  EXPECT_EQ(environ.find(kEnvironOtherToken), std::string::npos);
  EXPECT_NE(environ.find(std::string("VQ_ENVIRON_MARKER=kept") + '\0'), std::string::npos);
  EXPECT_NE(environ.find("HOME=" + dir.path().string() + '\0'), std::string::npos);

  // The token read at start is what requests are checked against.
  EXPECT_EQ(test::post_json(port, kEnvironToken, "/api/rpc/session/chat/list", nlohmann::json::object()).status, 200u);
  EXPECT_EQ(test::post_json(port, kEnvironOtherToken, "/api/rpc/session/chat/list", nlohmann::json::object()).status, 401u);
  EXPECT_EQ(test::http_call(port, {"POST", "/api/rpc/session/chat/list", {}, "{}"}).status, 401u);
}

}  // namespace
}  // namespace vq::app
