// The only file that includes CLI11: it is expensive to compile.
#include "app/cli.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

#include "common/version.hpp"

namespace vq::app {

namespace {
constexpr const char* kDescription = "velquine Daemon with WASI Preview 3 plugin runtime (DDD Architecture)";

// The command definition; options are bound to `args`. Options carry no help text of their
// own; help shows each value by its name.
std::unique_ptr<CLI::App> build_cli_command(Args& args) {
  auto app = std::make_unique<CLI::App>(kDescription, kProgramName);
  app->set_version_flag("--version", std::string(kProgramName) + " " + kVersion);
  auto* g = app->add_option_group("Args");
  g->add_option("--host", args.host)->type_name("HOST")->envname("HOST")->capture_default_str();
  // The range check adds no words to the value name.
  g->add_option("--port", args.port)
      ->type_name("PORT")
      ->envname("PORT")
      ->check(CLI::Range(0, 65535).description(""))
      ->capture_default_str();
  g->add_flag("--smoke", args.smoke)->envname("SMOKE");
  g->add_option("--data-dir", args.data_dir)->type_name("DATA_DIR")->envname("DATA_DIR");
  g->add_option("--plugin", args.plugin)->type_name("PLUGIN")->envname("PLUGIN");
  g->add_flag("--migrate-data-only", args.migrate_data_only)->envname("MIGRATE_DATA_ONLY");
  g->add_option("--migrate-profile-from", args.migrate_profile_from)
      ->type_name("MIGRATE_PROFILE_FROM")
      ->envname("MIGRATE_PROFILE_FROM");
  g->add_option("--migrate-profile-to", args.migrate_profile_to)
      ->type_name("MIGRATE_PROFILE_TO")
      ->envname("MIGRATE_PROFILE_TO");
  g->add_option("--invoke-params", args.invoke_params)
      ->type_name("INVOKE_PARAMS")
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
