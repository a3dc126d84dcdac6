#include "app/daemon_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/process_hygiene.hpp"
#include "app/run_daemon.hpp"
#include "client/process/process_supervisor.hpp"
#include "common/log/daily_log.hpp"
#include "common/log/log.hpp"
#include "common/process/environment_scrub.hpp"
#include "common/runtime/background_thread.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/fs/data_dir_pin.hpp"
#include "open/http/server/auth.hpp"

namespace vq::app {

namespace {
std::optional<std::filesystem::path> data_dir_option(const Args& args) {
  if (!args.data_dir) return std::nullopt;
  return std::filesystem::path(*args.data_dir);
}

void print_error(const std::string& text) {
  log::flush();
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  std::fflush(stderr);
}
}  // namespace

void install_process_env(const Args& args) { layout::pin_data_dir(data_dir_option(args)); }

std::filesystem::path check_pinned_data_dir(const Args& args) {
  return layout::verify_pinned_data_dir(data_dir_option(args));
}

int run_process_supervisor(const std::vector<std::string>& argv) { return process::run_process_supervisor(argv); }

namespace {
std::chrono::steady_clock::time_point g_main_entered = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point daemon_main_entered() { return g_main_entered; }

int daemon_main(int argc, char** argv) {
  g_main_entered = std::chrono::steady_clock::now();
  std::vector<std::string> args(argv, argv + argc);

  // 1. The supervisor switch, and nothing else, when it comes first.
  if (args.size() >= 2 && args[1] == kSupervisorSwitch) return run_process_supervisor(args);

  // 2. The command line. Help, version and errors are reported here, before any thread exists;
  //    the main task parses again for its own copy.
  CliOutcome cli = parse_command_line(args);
  if (!cli.args) {
    std::FILE* out = cli.to_stderr ? stderr : stdout;
    std::fputs(cli.output.c_str(), out);
    std::fflush(out);
    return cli.exit_status;
  }

  harden_process();

  // The API token is read once, here, and its bytes then leave the environment: any process of
  // the same user (a child included) could read them in /proc/<pid>/environ. Children are started
  // without it anyway; nothing reads it from the environment again.
  (void)http::expected_auth_token();
  process::scrub_environment_values({"VELQUINE_AUTH_TOKEN", "VELQUINE_DAEMON_TOKEN"});

  // 3. Pin the data directory while single-threaded.
  try {
    install_process_env(*cli.args);
  } catch (const std::exception& e) {
    print_error(e.what());
    return 1;
  }

  // 4-5. The one runtime.
  std::shared_ptr<rt::Runtime> runtime;
  try {
    runtime = rt::Runtime::create();
  } catch (const std::exception& e) {
    print_error(std::string("the asynchronous runtime failed to start: ") + e.what());
    return 1;
  }

  // 6. The main task; dropping the runtime waits for blocking work still running.
  int status = 0;
  try {
    runtime->block_on(run_daemon(args));
  } catch (const std::exception& e) {
    print_error(e.what());
    status = 1;
  }
  runtime->shutdown();
  runtime.reset();
  log::flush();
  // Cache refreshers and the analytics warm-up are short jobs on threads of their own; static
  // objects must outlive them. One that is still busy after the wait (a long first analytics
  // fill) is abandoned: the process ends without running static destructors under it.
  if (!rt::wait_background_threads(std::chrono::seconds(10))) {
    std::fputs("[velquined] background work still running at exit; ending without waiting\n", stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  log::flush();
  std::fflush(stdout);
  return status;
}

}  // namespace vq::app
