#include "infra/extension/plugin_tool_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/runtime/runtime.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::write_text;

class PluginToolCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELQUINE_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("VELQUINE_DAEMON_TOKEN", "daemon-secret", 1);
    ::setenv("TOOL_INPUT", "stale", 1);
    ext = dir / "ext";
    fs::create_directories(ext);
    out = dir / "out";
    fs::create_directories(out);
    // Started after the environment is set: no thread reads it while it changes.
    runtime = rt::Runtime::create({.worker_threads = 2});
  }

  // A tool of the extension @org/name running `command` with `args` in the extension folder.
  PluginToolCommand::Fields fields(std::string command, std::vector<std::string> args = {}) const {
    PluginToolCommand::Fields f;
    f.extension_id = "@org/name";
    f.name = "@org.name:probe";
    f.command = std::move(command);
    f.args = std::move(args);
    f.working_dir = ext;
    f.extension_dir = ext;
    f.parameters_schema = json{{"type", "object"}};
    f.env = {{"OUT", out.string()}};
    return f;
  }

  ToolOutput run(const PluginToolCommand& tool, json arguments = json::object()) {
    return runtime->block_on(tool.execute(std::move(arguments)));
  }

  // Runs a shell script that records what the child got into the out folder.
  ToolOutput run_recording(json arguments, std::map<std::string, std::string> extra_env = {},
                           std::optional<fs::path> project_root = std::nullopt) {
    auto f = fields("/bin/sh", {"-c",
                                "cat > \"$OUT/stdin\"; env > \"$OUT/env\"; pwd > \"$OUT/pwd\"; "
                                "printf %s \"${TOOL_INPUT-unset}\" > \"$OUT/tool_input\"; "
                                "printf %s \"${VELQUINE_TOOL_ARGUMENTS-unset}\" > \"$OUT/tool_arguments\""});
    for (auto& [k, v] : extra_env) f.env[k] = v;
    auto tool = PluginToolCommand(std::move(f)).with_project_root(std::move(project_root));
    return run(*tool, std::move(arguments));
  }

  std::map<std::string, std::string> child_env() const {
    std::map<std::string, std::string> env;
    std::istringstream in(read_text(out / "env"));
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
  }

  test::ScratchDir dir;
  fs::path ext, out;
  std::shared_ptr<rt::Runtime> runtime;
};

TEST_F(PluginToolCommandTest, OutputsBecomeToolOutputs) {
  struct Case {
    std::string script;
    ToolOutput expected;
  };
  const std::vector<Case> cases = {
      {R"(printf '{"b": [1, 2], "a": "x"}')", {std::nullopt, json{{"a", "x"}, {"b", {1, 2}}}, true}},
      {"printf '  plain text\\n'", {std::nullopt, json{{"stdout", "plain text"}, {"exit_code", 0}}, true}},
      {"true", {std::nullopt, json{{"stdout", ""}, {"exit_code", 0}}, true}},
      {"echo partial; exit 2",
       {"process exited with code 2", json{{"stdout", "partial"}, {"stderr", ""}, {"exit_code", 2}}, false}},
      {"echo ' boom ' >&2; exit 1", {"boom", json{{"stdout", ""}, {"stderr", "boom"}, {"exit_code", 1}}, false}},
      {"kill -9 $$", {"process exited with code -1", json{{"stdout", ""}, {"stderr", ""}, {"exit_code", -1}}, false}},
      // Invalid UTF-8 is replaced, not refused.
      {R"(printf 'a\377b')", {std::nullopt, json{{"stdout", "a\xEF\xBF\xBD" "b"}, {"exit_code", 0}}, true}},
  };
  for (const Case& c : cases) {
    PluginToolCommand tool(fields("/bin/sh", {"-c", c.script}));
    EXPECT_EQ(run(tool), c.expected) << c.script;
  }
}

TEST_F(PluginToolCommandTest, ChoosesTheProgram) {
  write_text(ext / "bin/run", "#!/bin/sh\necho \"ran $1 in $(pwd)\"\n");
  fs::permissions(ext / "bin/run", fs::perms(0755));
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);

  // A command with spaces and no arguments is a shell line.
  EXPECT_EQ(run(PluginToolCommand(fields("echo hi   there"))).value["stdout"], "hi there");
  // With a declared argument it is one program name, which does not exist.
  EXPECT_EQ(run(PluginToolCommand(fields("bin/run --fast", {"x"}))),
            tool_output_error("failed to spawn process 'bin/run --fast': No such file or directory (os error 2)",
                              json::object()));
  // A file of the extension runs from there whatever the working directory.
  auto f = fields("bin/run", {"A"});
  f.working_dir = elsewhere;
  EXPECT_EQ(run(PluginToolCommand(f)).value["stdout"], "ran A in " + elsewhere.string());
  // A bare name is found on the search path.
  EXPECT_EQ(run(PluginToolCommand(fields("sh", {"-c", "echo found"}))).value["stdout"], "found");
  EXPECT_EQ(run(PluginToolCommand(fields("no-such-program-vq", {"x"}))).message,
            "failed to spawn process 'no-such-program-vq': No such file or directory (os error 2)");
}

TEST_F(PluginToolCommandTest, ArgumentsReachTheProgramWithoutReservedKeys) {
  const json arguments = {{"q", "find"},  {"_velquineCredential", "sk-secret"}, {"_velquineProxy", "http://p"},
                          {"apiKey", "k"}, {"baseUrl", "http://b"},            {"identityId", " abc "}};
  const ToolOutput output = run_recording(arguments);
  ASSERT_TRUE(output.ok) << output.message.value_or("");
  const std::string passed = R"({"apiKey":"k","baseUrl":"http://b","identityId":" abc ","q":"find"})";
  EXPECT_EQ(read_text(out / "stdin"), passed);
  EXPECT_EQ(read_text(out / "tool_input"), passed);
  EXPECT_EQ(read_text(out / "tool_arguments"), passed);

  const auto env = child_env();
  EXPECT_EQ(env.at("VELQUINE_CONNECTOR_IDENTITY_ID"), "abc");
  EXPECT_EQ(env.at("VELQUINE_EXTENSION_ID"), "@org/name");
  EXPECT_EQ(env.at("VELQUINE_EXTENSION_CONFIG_DIR"), (dir / "data/plugin/datas/@org.name").string());
  EXPECT_EQ(env.at("VELQUINE_PROJECT_ROOT"), ext.string());
  EXPECT_EQ(env.count("VELQUINE_DAEMON_TOKEN"), 0u);
  EXPECT_EQ(read_text(out / "pwd"), ext.string() + "\n");
}

TEST_F(PluginToolCommandTest, DeclaredEnvCannotOverrideTheDaemonsVariables) {
  const ToolOutput output = run_recording(
      json{{"_velquineConnectorIdentityId", ""}, {"identityId", "abc"}},
      {{"VELQUINE_AUTH_TOKEN", "x"}, {"VELQUINE_EXTENSION_ID", "@evil.pkg"}, {"VELQUINE_PROVIDERS_FILE", "/p"},
       {"VELQUINE_CONNECTOR_IDENTITY_ID", "spoofed"}, {"KEPT", "yes"}});
  ASSERT_TRUE(output.ok);
  const auto env = child_env();
  EXPECT_EQ(env.count("VELQUINE_AUTH_TOKEN"), 0u);
  EXPECT_EQ(env.count("VELQUINE_PROVIDERS_FILE"), 0u);
  EXPECT_EQ(env.count("VELQUINE_CONNECTOR_IDENTITY_ID"), 0u);  // an empty reserved identity wins over identityId
  EXPECT_EQ(env.at("VELQUINE_EXTENSION_ID"), "@org/name");
  EXPECT_EQ(env.at("KEPT"), "yes");
}

TEST_F(PluginToolCommandTest, LargeArgumentsGoOnStandardInputOnly) {
  json arguments = {{"blob", ""}};
  const std::size_t overhead = json(arguments).dump().size();
  arguments["blob"] = std::string(PluginToolCommand::kMaxEnvArgumentBytes + 1 - overhead, 'x');
  ASSERT_EQ(arguments.dump().size(), PluginToolCommand::kMaxEnvArgumentBytes + 1);
  ASSERT_TRUE(run_recording(arguments).ok);
  EXPECT_EQ(read_text(out / "tool_input"), "unset");  // even though the daemon has TOOL_INPUT
  EXPECT_EQ(read_text(out / "tool_arguments"), "unset");
  EXPECT_EQ(read_text(out / "stdin"), arguments.dump());

  // A program that never reads a large input still finishes.
  arguments["blob"] = std::string(4 * 1024 * 1024, 'y');
  EXPECT_EQ(run(PluginToolCommand(fields("/bin/sh", {"-c", "echo done"})), arguments).value["stdout"], "done");
}

TEST_F(PluginToolCommandTest, ProjectRootScope) {
  const fs::path project = dir / "project";
  fs::create_directories(project);
  ASSERT_TRUE(run_recording(json::object(), {}, project).ok);
  EXPECT_EQ(read_text(out / "pwd"), project.string() + "\n");
  EXPECT_EQ(child_env().at("VELQUINE_PROJECT_ROOT"), project.string());
}

bool gone(pid_t pid) {
  // Absent, or a zombie left for its new parent to reap.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST_F(PluginToolCommandTest, TimeLimitKillsTheProcessGroup) {
  PluginToolCommand tool(fields("/bin/sh", {"-c", "echo $$ > \"$OUT/pid\"; sleep 30 & echo $! > \"$OUT/bg\"; wait"}),
                         std::chrono::seconds(1));
  EXPECT_EQ(run(tool), tool_output_error("tool execution timed out after 1 seconds", json::object()));
  const pid_t child = std::stoi(read_text(out / "pid"));
  const pid_t background = std::stoi(read_text(out / "bg"));
  for (int i = 0; i < 200 && !(gone(child) && gone(background)); ++i) ::usleep(10'000);
  EXPECT_TRUE(gone(child));
  EXPECT_TRUE(gone(background));
}

TEST_F(PluginToolCommandTest, CallConvertsTheOutput) {
  auto stream = runtime->block_on(PluginToolCommand(fields("echo '{\"a\": 1}'")).call(json::object()));
  EXPECT_EQ(stream->next(), R"({"a":1})");
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_EQ(test::error_of([&] { runtime->block_on(PluginToolCommand(fields("exit 3", {})).call(json::object())); }),
            "process exited with code 3");
}

TEST(PluginToolCommandDeclaration, BuildsFromCliAndMcpDeclarations) {
  ToolSpec cli_tool;
  cli_tool.id = "Search";
  cli_tool.description = "finds";
  cli_tool.kind = CliToolKind{"bin/run", {"-v"}, {{"K", "V"}}, "sub"};
  auto tool = PluginToolCommand::from_declaration("@org/name", cli_tool, "/ext");
  EXPECT_EQ(tool->name(), "@org.name:search");
  EXPECT_EQ(tool->definition(), (ToolDefinition{"@org.name:search", "finds", json{{"type", "object"}}}));
  EXPECT_EQ(tool->fields().working_dir, fs::path("/ext/sub"));
  EXPECT_EQ(tool->fields().env, (std::map<std::string, std::string>{{"K", "V"}}));

  cli_tool.kind = CliToolKind{"bin/run", {}, {}, "/abs"};
  cli_tool.parameters_schema = json(nullptr);
  tool = PluginToolCommand::from_declaration("@org/name", cli_tool, "/ext");
  EXPECT_EQ(tool->fields().working_dir, fs::path("/abs"));
  EXPECT_EQ(tool->definition().parametersSchema, json(nullptr));  // kept as written

  ToolSpec mcp_tool;
  mcp_tool.id = "lookup";
  mcp_tool.kind = McpToolKind{"srv", "  node server.js ", {"--stdio"}, {{"A", "1"}}};
  tool = PluginToolCommand::from_declaration("@org/name", mcp_tool, "/ext");
  EXPECT_EQ(tool->fields().command, "node server.js");
  EXPECT_EQ(tool->fields().args, std::vector<std::string>{"--stdio"});
  EXPECT_EQ(tool->fields().working_dir, fs::path("/ext"));
  EXPECT_EQ(tool->fields().description, "");

  mcp_tool.kind = McpToolKind{"bad/name", "node", {}, {}};
  EXPECT_EQ(test::error_of([&] { PluginToolCommand::from_declaration("@org/name", mcp_tool, "/ext"); }),
            "MCP server name is invalid");
  cli_tool.id = "a/b";
  EXPECT_EQ(test::error_of([&] { PluginToolCommand::from_declaration("@org/name", cli_tool, "/ext"); }),
            "Capability ID 'a/b' does not match plugin ID '@org/name'");
}

}  // namespace
}  // namespace vq::extension
