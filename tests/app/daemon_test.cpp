// Black-box tests of the daemon binary: start-up lines, health, signals, exit statuses.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <fstream>
#include <thread>
#include <sstream>

#include "common/runtime/parallelism.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"

#include <nlohmann/json.hpp>

namespace vq::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kReady = "VELQUINE_DAEMON_READY http://";

std::string read_logs(const std::filesystem::path& data_dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir / "logs", ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

std::uint16_t port_of(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// A daemon in server mode over a fresh data directory.
struct Served {
  explicit Served(std::vector<std::string> args, std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                  std::filesystem::path cwd = {})
      : data(scratch / "data") {
    args.insert(args.begin(), {"--data-dir", data.string()});
    env.emplace_back("HOME", scratch.path().string());
    process.emplace(DaemonProcess::Options{args, env, cwd});
    if (auto line = process->wait_for_line(kReady)) addr = line->substr(kReady.size());
  }
  ScratchDir scratch;
  std::filesystem::path data;
  std::optional<DaemonProcess> process;
  std::string addr;  // host:port from the readiness line, empty when it never came
};

TEST(Daemon, AnnouncesReadinessServesHealthAndStopsOnSigterm) {
  Served d({"--port", "0"});
  ASSERT_FALSE(d.addr.empty()) << d.process->err();
  EXPECT_THAT(d.addr, ::testing::StartsWith("127.0.0.1:"));
  const std::uint16_t port = port_of(d.addr);
  EXPECT_NE(port, 0);

  const auto lines = d.process->out_lines();
  EXPECT_THAT(lines, Contains("velquine data dir: " + d.data.string()));
  const auto listening = std::find(lines.begin(), lines.end(), "velquine daemon listening on http://" + d.addr);
  ASSERT_NE(listening, lines.end());
  ASSERT_NE(listening + 1, lines.end());
  EXPECT_EQ(*(listening + 1), std::string(kReady) + d.addr);  // the same address, right after
  EXPECT_TRUE(d.process->wait_for_line("Running in server mode. Press Ctrl+C to terminate."));

  const HttpReply health = http_get("127.0.0.1", port, "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(health.body, HasSubstr(R"("status":"ok")"));

  const auto signalled = std::chrono::steady_clock::now();
  d.process->send_signal(SIGTERM);
  EXPECT_EQ(d.process->wait_exit(), 0) << d.process->err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);  // an idle server does not wait out its drain
  EXPECT_THAT(d.process->out(), HasSubstr("Shutting down velquine daemon services...\n"));

  const std::string logs = read_logs(d.data);
  EXPECT_THAT(logs, HasSubstr("daemon starting"));
  EXPECT_THAT(logs, HasSubstr("http listener bound"));
  EXPECT_EQ(logs.find('\x1b'), std::string::npos);  // no terminal colour codes in the file
}

// Standard output, a pipe here, carries colour codes unless NO_COLOR is set to a non-empty
// value; the daily file never does.
TEST(Daemon, ColourOnStandardOutputUnlessNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.no_color.value_or("<unset>"));
    Served d({"--port", "0"}, {{"NO_COLOR", c.no_color}});
    ASSERT_FALSE(d.addr.empty()) << d.process->err();
    d.process->send_signal(SIGTERM);
    EXPECT_EQ(d.process->wait_exit(), 0) << d.process->err();
    EXPECT_THAT(d.process->out(), HasSubstr("daemon starting"));
    EXPECT_EQ(d.process->out().find("\x1b[") != std::string::npos, c.coloured) << d.process->out();
    EXPECT_EQ(read_logs(d.data).find('\x1b'), std::string::npos);
  }
}

// --help prints the command's description and each option with its value name and variable,
// with no help text of its own.
TEST(Daemon, HelpShowsTheDescriptionAndValueNames) {
  DaemonProcess p({{"--help"}, {}, {}});
  EXPECT_EQ(p.wait_exit(), 0);
  const std::string help = p.out();
  EXPECT_THAT(help, HasSubstr("velquine Daemon with WASI Preview 3 plugin runtime (DDD Architecture)"));
  for (const char* shown : {"--host HOST", "--port PORT", "--data-dir DATA_DIR", "--plugin PLUGIN",
                            "--migrate-profile-from MIGRATE_PROFILE_FROM", "--migrate-profile-to MIGRATE_PROFILE_TO",
                            "--invoke-params INVOKE_PARAMS"})
    EXPECT_THAT(help, HasSubstr(shown));
  EXPECT_THAT(help, Not(HasSubstr("TEXT")));
  EXPECT_THAT(help, Not(HasSubstr("INT")));
  EXPECT_THAT(help, Not(HasSubstr("TCP port")));
}

// The worker count follows the CPUs the process may run on, not the CPUs in the machine: a
// daemon started under a narrower affinity mask reports the narrower count (at least 2).
TEST(Daemon, WorkerCountFollowsTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  struct Case {
    std::size_t mask_cpus;
    std::string expected;
  };
  for (const Case& c : {Case{1, "worker_threads=2"}, Case{3, "worker_threads=3"}}) {
    // Three CPUs say something only where this process may use more (no tighter quota).
    if (c.mask_cpus > 1 && rt::available_parallelism() <= c.mask_cpus) continue;
    std::optional<Served> d;
    // The mask is a thread's own; the child inherits the mask of the thread that starts it.
    std::thread starter([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (std::size_t i = 0; i < c.mask_cpus; ++i) CPU_SET(cpus[i], &mask);
      if (::sched_setaffinity(0, sizeof mask, &mask) == 0) d.emplace(std::vector<std::string>{"--port", "0"});
    });
    starter.join();
    ASSERT_TRUE(d) << "could not narrow the affinity mask";
    ASSERT_FALSE(d->addr.empty()) << d->process->err();
    std::string starting;
    for (const auto& line : d->process->out_lines())
      if (line.find("daemon starting") != std::string::npos) starting = line;
    EXPECT_THAT(starting, HasSubstr(c.expected)) << c.mask_cpus << " CPU(s)";
    d->process->send_signal(SIGTERM);
    EXPECT_EQ(d->process->wait_exit(), 0) << d->process->err();
  }
}

TEST(Daemon, PortComesFromTheEnvironmentWithoutTheOption) {
  const std::uint16_t port = free_tcp_port();
  Served d({}, {{"PORT", std::to_string(port)}});
  ASSERT_FALSE(d.addr.empty()) << d.process->err();
  EXPECT_EQ(d.addr, "127.0.0.1:" + std::to_string(port));
  d.process->send_signal(SIGINT);
  EXPECT_EQ(d.process->wait_exit(), 0) << d.process->err();
}

TEST(Daemon, Ipv6AddressIsPrintedInBrackets) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";

  Served d({"--host", "::1", "--port", "0"});
  ASSERT_THAT(d.addr, ::testing::StartsWith("[::1]:")) << d.process->err();
  EXPECT_EQ(http_get("::1", port_of(d.addr), "/api/health").status, 200);
  d.process->send_signal(SIGTERM);
  EXPECT_EQ(d.process->wait_exit(), 0);
}

TEST(Daemon, CommandLineExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected on standard output
    std::string err;  // expected on standard error
  };
  const Case cases[] = {
      {{"--port", "70000"}, 2, "", "--port"},
      {{"--help"}, 0, "--data-dir", ""},
      {{"--version"}, 0, "velquined 0.0.1-dev\n", ""},
      {{"--port", "0", "--velquine-process-supervisor"}, 2, "", "--velquine-process-supervisor"},
      // First, the switch hands over at once: the daemon's parser never sees "--no-such".
      {{"--velquine-process-supervisor", "--no-such"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    DaemonProcess p({c.args, {}, {}});
    EXPECT_EQ(p.wait_exit(), c.status) << c.args[0];
    EXPECT_THAT(p.out(), HasSubstr(c.out)) << c.args[0];
    EXPECT_THAT(p.err(), HasSubstr(c.err)) << c.args[0];
    EXPECT_THAT(p.out(), Not(HasSubstr("VELQUINE_DAEMON_READY")));
  }
}

TEST(Daemon, PortInUseFailsWithTheSystemMessageAndNoReadiness) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);

  Served d({"--port", std::to_string(ntohs(a.sin_port))});
  EXPECT_EQ(d.process->wait_exit(), 1);
  ::close(holder);
  EXPECT_THAT(d.process->err(), HasSubstr("Error: failed to bind HTTP listener: Address already in use (os error 98)"));
  EXPECT_THAT(d.process->out(), Not(HasSubstr("VELQUINE_DAEMON_READY")));
  // The background loops ended by the failed start were stopped, not broken.
  EXPECT_THAT(d.process->out() + d.process->err(), Not(HasSubstr("background task panicked")));
}

TEST(Daemon, SmokeModeWithoutTheSamplePluginFailsAfterReadiness) {
  ScratchDir cwd;
  Served d({"--smoke", "--port", "0"}, {}, cwd.path());
  ASSERT_FALSE(d.addr.empty()) << d.process->err();
  EXPECT_EQ(d.process->wait_exit(), 1);
  EXPECT_THAT(d.process->out(), HasSubstr("Running in smoke mode...\n"));
  EXPECT_THAT(d.process->err(),
              HasSubstr("Error: smoke run failed: specified wasm component does not exist: "
                        "../plugins/sample/target/wasm32-wasip3/release/velquine_plugin_sample.wasm"));
  EXPECT_FALSE(std::filesystem::exists(cwd / "target"));
  // The browser relay serves only in server mode: a smoke run neither binds nor tries its port.
  EXPECT_THAT(d.process->out(), Not(HasSubstr("browser relay websocket broker")));
}

// In server mode the relay listener is bound before readiness; either outcome is logged with the
// port, and a failure does not stop the daemon.
TEST(Daemon, RelayBrokerIsLoggedWithItsPortAndSettingsOrItsError) {
  for (const bool occupied : {false, true}) {
    SCOPED_TRACE(occupied ? "relay port in use" : "relay port free");
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string relay_port = std::to_string(ntohs(a.sin_port));
    if (occupied) {
      ASSERT_EQ(::listen(holder, 1), 0);
    } else {
      ::close(holder);
    }
    Served d({"--port", "0"}, {{"VELQUINE_BROWSER_RELAY_PORT", relay_port}, {"NO_COLOR", "1"}});
    ASSERT_FALSE(d.addr.empty()) << d.process->err();
    const std::string& out = d.process->out();
    if (occupied) {
      EXPECT_THAT(out, HasSubstr("browser relay websocket broker failed to bind; daemon continues in error state port=" +
                                 relay_port + " error="));
    } else {
      EXPECT_THAT(out, HasSubstr("browser relay websocket broker listening port=" + relay_port + " config=" +
                                 (d.data / "core" / "browser_relay.json").string()));
    }
    d.process->send_signal(SIGTERM);
    EXPECT_EQ(d.process->wait_exit(), 0) << d.process->err();
    if (occupied) ::close(holder);
  }
}

TEST(Daemon, MigrateOnlyPrintsOneJsonLineForThePinnedDefaultDirectory) {
  // A blank VELQUINE_DATA_DIR is overwritten by the pinning with the default under HOME.
  ScratchDir home;
  DaemonProcess p({{"--migrate-data-only"}, {{"HOME", home.path().string()}, {"VELQUINE_DATA_DIR", "   "}}, {}});
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  const std::string expected = R"({"performed":false,"source_root":null,"target_root":")" +
                               (home / ".velquine").string() + R"(","report_path":null})";
  EXPECT_THAT(p.out_lines(), Contains(expected));
  EXPECT_THAT(p.out(), Not(HasSubstr("velquine data dir:")));
  EXPECT_THAT(read_logs(home / ".velquine"), Not(HasSubstr("daemon starting")));
}

// A data directory that cannot be made stops start-up with the system's message and its number.
TEST(Daemon, ADataDirectoryThatCannotBeMadeNamesTheSystemsMessage) {
  ScratchDir home;
  std::ofstream(home / "plain") << "a file where a folder belongs";
  const std::filesystem::path data = home / "plain" / "data";
  DaemonProcess p({{"--migrate-data-only", "--data-dir", data.string()}, {{"HOME", home.path().string()}}, {}});
  EXPECT_NE(p.wait_exit(), 0);
  EXPECT_THAT(p.err(), HasSubstr("failed to create data dir " + data.string() + ": Not a directory (os error 20)"));
}

// Settings that cannot be read do not keep the daemon down: the desktop application needs the
// API to repair them. It starts, answers health, and a model call names the broken file.
TEST(Daemon, UnreadableModelSettingsStillServe) {
  struct Case {
    const char* what;
    const char* file;  // under core/
    const char* text;
  };
  const Case cases[] = {
      {"broken models file", "models.json", "{broken"},
      {"settings journal that cannot roll back", ".tx-journal.json", "not a journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::filesystem::path data = scratch / "data";
    std::filesystem::create_directories(data / "core");
    std::ofstream(data / "core" / c.file, std::ios::binary) << c.text;
    DaemonProcess process(DaemonProcess::Options{{"--data-dir", data.string(), "--port", "0"},
                                                 {{"HOME", scratch.path().string()}},
                                                 {}});
    const auto line = process.wait_for_line(kReady);
    ASSERT_TRUE(line) << process.err();
    const std::uint16_t port = port_of(line->substr(kReady.size()));
    EXPECT_EQ(http_call(port, {"GET", "/api/health", {}, ""}).status, 200u);

    const auto created = http_call(port, {"POST", "/api/rpc/session/chat/create", {}, R"({"title":"t"})"});
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string session = nlohmann::json::parse(created.body).value("id", "");
    const auto sent = http_call(port, {"POST", "/api/rpc/session/chat/send", {},
                                       nlohmann::json{{"sessionId", session}, {"content", "hello"}}.dump()});
    EXPECT_GE(sent.status, 400u) << sent.body;
    EXPECT_LT(sent.status, 500u) << sent.body;
    EXPECT_THAT(sent.body, HasSubstr(c.file));
    EXPECT_THAT(read_logs(data), HasSubstr("media poll interval unavailable; using 5000ms"));
    // The file is the user's to repair: the daemon left it as it was.
    std::ifstream kept(data / "core" / c.file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.text);

    process.send_signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(), 0) << process.err();
  }
}

}  // namespace
}  // namespace vq::test
