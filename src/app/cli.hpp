#pragma once
// The daemon's command line: nine long options, each also read from an environment variable
// (the command line wins), plus the generated --help and --version.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::app {

inline constexpr const char* kDefaultInvokeParams = R"({"source":"velquined-smoke","action":"ping"})";

struct Args {
  std::string host = "127.0.0.1";                   // --host / HOST
  std::uint16_t port = 0;                           // --port / PORT; 0: the system chooses
  bool smoke = false;                               // --smoke / SMOKE
  std::optional<std::string> data_dir;              // --data-dir / DATA_DIR
  std::optional<std::string> plugin;                // --plugin / PLUGIN
  bool migrate_data_only = false;                   // --migrate-data-only / MIGRATE_DATA_ONLY
  std::optional<std::string> migrate_profile_from;  // --migrate-profile-from / MIGRATE_PROFILE_FROM
  std::optional<std::string> migrate_profile_to;    // --migrate-profile-to / MIGRATE_PROFILE_TO
  std::string invoke_params = kDefaultInvokeParams; // --invoke-params / INVOKE_PARAMS
};

// The outcome of parsing: the arguments, or what to print and the exit status (0 after
// --help/--version, printed on standard output; 2 after a command-line error, on standard error).
struct CliOutcome {
  std::optional<Args> args;
  int exit_status = 0;
  std::string output;
  bool to_stderr = false;
};

// `argv` includes the program path.
CliOutcome parse_command_line(const std::vector<std::string>& argv);

}  // namespace vq::app
