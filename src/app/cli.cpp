// The only file that includes CLI11: it is expensive to compile.
#include "app/cli.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

#include "common/version.hpp"

namespace vq::app {

namespace {
constexpr const char* kDescription =
    "velquine daemon: the local service of the velquine desktop application (HTTP API on loopback)";

// The command definition; options are bound to `args`.
std::unique_ptr<CLI::App> build_cli_command(Args& args) {
  auto app = std::make_unique<CLI::App>(kDescription, kProgramName);
  app->set_version_flag("--version", std::string(kProgramName) + " " + kVersion);
  auto* g = app->add_option_group("Args");
  g->add_option("--host", args.host,
                "address the HTTP listener binds; anything but loopback needs VELQUINE_AUTH_TOKEN")
      ->envname("HOST")
      ->capture_default_str();
  g->add_option("--port", args.port, "TCP port of the HTTP listener; 0 lets the system choose one")
      ->envname("PORT")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  g->add_flag("--smoke", args.smoke, "run the self-test (health probe and sample plugin) instead of serving")
      ->envname("SMOKE");
  g->add_option("--data-dir", args.data_dir, "data directory (default: $HOME/.velquine)")->envname("DATA_DIR");
  g->add_option("--plugin", args.plugin, "plugin component used by --smoke")->envname("PLUGIN");
  g->add_flag("--migrate-data-only", args.migrate_data_only, "prepare the data directory, then exit")
      ->envname("MIGRATE_DATA_ONLY");
  g->add_option("--migrate-profile-from", args.migrate_profile_from, "legacy profile to migrate from")
      ->envname("MIGRATE_PROFILE_FROM");
  g->add_option("--migrate-profile-to", args.migrate_profile_to, "where the migrated profile goes")
      ->envname("MIGRATE_PROFILE_TO");
  g->add_option("--invoke-params", args.invoke_params, "JSON object --smoke passes to the plugin")
      ->envname("INVOKE_PARAMS")
      ->capture_default_str();
  return app;
}
}  // namespace

CliOutcome parse_command_line(const std::vector<std::string>& argv) {
  Args args;
  auto app = build_cli_command(args);
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 consumes a reversed vector
  try {
    app->parse(rest);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int code = app->exit(e, out, err);
    CliOutcome outcome;
    // CLI11 reports its own codes (100 and up) for errors; the daemon's contract is 2.
    outcome.exit_status = code == 0 ? 0 : 2;
    outcome.to_stderr = code != 0;
    outcome.output = code == 0 ? out.str() : err.str();
    return outcome;
  }
  CliOutcome outcome;
  outcome.args = std::move(args);
  return outcome;
}

}  // namespace vq::app
