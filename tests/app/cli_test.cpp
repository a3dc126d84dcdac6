#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/cli.hpp"
#include "app/run_daemon.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using ::testing::HasSubstr;

CliOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "velquined");
  return parse_command_line(args);
}

TEST(CommandLine, DefaultsWithoutOptions) {
  const CliOutcome r = parse({});
  ASSERT_TRUE(r.args);
  EXPECT_EQ(r.args->host, "127.0.0.1");
  EXPECT_EQ(r.args->port, 0);
  EXPECT_FALSE(r.args->smoke);
  EXPECT_FALSE(r.args->data_dir);
  EXPECT_EQ(r.args->invoke_params, R"({"source":"velquined-smoke","action":"ping"})");
}

TEST(CommandLine, FailuresExitTwoOnStderrAndHelpOrVersionExitZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string says;
  };
  const Case cases[] = {
      {{"--port", "70000"}, 2, true, "--port"},
      {{"--port", "-1"}, 2, true, "--port"},
      {{"--port", "eighty"}, 2, true, "--port"},
      {{"--unknown"}, 2, true, "--unknown"},
      {{"--data-dir", "d", "--velquine-process-supervisor"}, 2, true, "--velquine-process-supervisor"},
      {{"--version"}, 0, false, "velquined 0.0.1-dev\n"},
      {{"--help"}, 0, false, "velquine Daemon with WASI Preview 3 plugin runtime (DDD Architecture)"},
  };
  for (const Case& c : cases) {
    const CliOutcome r = parse(c.args);
    EXPECT_FALSE(r.args) << c.args[0];
    EXPECT_EQ(r.exit_status, c.status) << c.args[0];
    EXPECT_EQ(r.to_stderr, c.to_stderr) << c.args[0];
    EXPECT_THAT(r.output, HasSubstr(c.says)) << c.args[0];
  }
}

TEST(CommandLine, HelpListsEveryOptionWithItsVariable) {
  const std::string help = parse({"--help"}).output;
  for (const char* opt : {"--host", "--port", "--smoke", "--data-dir", "--plugin", "--migrate-data-only",
                          "--migrate-profile-from", "--migrate-profile-to", "--invoke-params"}) {
    EXPECT_THAT(help, HasSubstr(opt));
  }
  for (const char* env : {"HOST", "PORT", "SMOKE", "DATA_DIR", "PLUGIN", "MIGRATE_DATA_ONLY", "MIGRATE_PROFILE_FROM",
                          "MIGRATE_PROFILE_TO", "INVOKE_PARAMS"}) {
    EXPECT_THAT(help, HasSubstr(std::string("Env:") + env));
  }
  // Each value is shown by its name, and no option has a help text of its own.
  for (const char* shown : {"--host HOST", "--port PORT", "--data-dir DATA_DIR", "--plugin PLUGIN",
                            "--migrate-profile-from MIGRATE_PROFILE_FROM", "--migrate-profile-to MIGRATE_PROFILE_TO",
                            "--invoke-params INVOKE_PARAMS"})
    EXPECT_THAT(help, HasSubstr(shown));
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view option = trim(line);
    if (option.starts_with("--") && !option.starts_with("--version")) {
      EXPECT_TRUE(option.ends_with(")")) << "an option line ends with its variable: " << line;
    }
  }
}

TEST(CommandLine, EnvironmentFillsInAndTheCommandLineWins) {
  ::setenv("PORT", "8080", 1);
  ::setenv("SMOKE", "true", 1);
  const CliOutcome from_env = parse({});
  const CliOutcome both = parse({"--port", "9"});
  ::unsetenv("PORT");
  ::unsetenv("SMOKE");
  ASSERT_TRUE(from_env.args && both.args);
  EXPECT_EQ(from_env.args->port, 8080);
  EXPECT_TRUE(from_env.args->smoke);
  EXPECT_EQ(both.args->port, 9);
}

// The interval comes from core/models.json as stored, although the model settings document
// served to callers does not carry the key.
TEST(MediaPollInterval, OnlyUnsignedIntegersOfAtLeastOneSecondCount) {
  struct Case {
    const char* models;  // null: no file
    std::uint64_t ms;
  };
  for (const Case& c : {Case{R"({"mediaPollIntervalMs":1000})", 1000}, Case{R"({"mediaPollIntervalMs":999})", 5000},
                        Case{R"({"mediaPollIntervalMs":"1000"})", 5000}, Case{R"({"categories":{}})", 5000},
                        Case{R"({"mediaPollIntervalMs":-5})", 5000}, Case{R"({"mediaPollIntervalMs":2.5})", 5000},
                        Case{R"({"categories":{},"mediaPollIntervalMs":60000})", 60000}, Case{"[]", 5000},
                        Case{nullptr, 5000}}) {
    test::ScratchDir dir;
    if (c.models) test::write_text(layout::core_file_path(dir.path(), "models.json"), c.models);
    FileSettingsRepository settings(dir.path(), nullptr);
    EXPECT_EQ(media_poll_interval_ms(settings), c.ms) << (c.models ? c.models : "no file");
  }
}

}  // namespace
}  // namespace vq::app
