#include "biz/extension/space_tool_service.hpp"

#include "biz/chat/space_tool_provider.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

namespace vq::extension {
namespace {

using nlohmann::json;

// Echoes its arguments; {"fail": text} makes it answer a failed output with that text.
class EchoTool final : public BuiltinTool {
 public:
  std::string_view name() const override { return "@velquine.core:test.echo"; }
  ToolDefinition definition() const override {
    return ToolDefinition{"@velquine.core:test.echo", "echoes", json{{"type", "object"}}};
  }
  rt::Task<ToolOutput> execute(json args) const override {
    if (args.contains("fail")) co_return tool_output_error(args["fail"].get<std::string>(), json::object());
    co_return ToolOutput{std::nullopt, json{{"echo", args}}, true};
  }
};

// Runs only with a session's context: a direct call must never reach it.
class SessionOnlyTool final : public BuiltinTool {
 public:
  std::string_view name() const override { return "@velquine.core:test.session_only"; }
  ToolDefinition definition() const override {
    return ToolDefinition{"@velquine.core:test.session_only", "session only", json{{"type", "object"}}};
  }
  rt::Task<ToolOutput> execute(json) const override {
    ++*runs;
    co_return ToolOutput{std::nullopt, json{{"ran", true}}, true};
  }
  bool requires_trusted_session() const override { return true; }
  std::shared_ptr<int> runs = std::make_shared<int>(0);
};

class SpaceToolServiceTest : public ::testing::Test {
 protected:
  // The space's provider comes from the resolver the daemon runs: the factory for the
  // workspace path and the space.
  std::shared_ptr<SpaceToolService> service(bool with_provider = true) {
    auto registry = std::make_shared<tool::CoreToolRegistry>(
        std::vector<tool::SharedTool>{std::make_shared<EchoTool>(), session_only}, nullptr, tool::ProviderToolHandles{},
        nullptr);
    auto resolver = std::make_shared<chat::ToolProviderResolver>();
    resolver->workspace_path = "/data";
    resolver->factory = [this, registry, with_provider](const std::string& path, const std::optional<std::string>& space,
                                                        chat::ToolScopeUse use) -> chat::SpaceToolProvider {
      EXPECT_EQ(path, "/data");
      spaces.push_back(space.value_or("<none>"));
      uses.push_back(use);
      if (space == std::optional<std::string>("broken")) throw Error("[INVALID_WORKSPACE] nope");
      return with_provider ? registry : nullptr;
    };
    return std::make_shared<SpaceToolService>(nullptr, std::move(resolver));
  }
  services::ToolResult run(SpaceToolService& s, std::string name, json args, std::optional<std::string> space = {}) {
    return rt_->block_on(s.tool_host_invoke(std::move(name), std::move(args), std::move(space)));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::vector<std::string> spaces;
  std::vector<chat::ToolScopeUse> uses;
  std::shared_ptr<SessionOnlyTool> session_only = std::make_shared<SessionOnlyTool>();
};

TEST_F(SpaceToolServiceTest, ListsTheSpaceProvidersDefinitions) {
  auto s = service();
  EXPECT_EQ(
      s->list_tool_definitions(std::string("sp")),
      json::parse(R"([{"name":"@velquine.core:test.echo","description":"echoes","parametersSchema":{"type":"object"}},
                      {"name":"@velquine.core:test.session_only","description":"session only",
                       "parametersSchema":{"type":"object"}}])"));
  EXPECT_EQ(service(false)->list_tool_definitions(std::nullopt), json::array());
  EXPECT_EQ(test::error_of([&] { s->list_tool_definitions(std::string("broken")); }), "[INVALID_WORKSPACE] nope");
  EXPECT_EQ(spaces, (std::vector<std::string>{"sp", "<none>", "broken"}));
  // A listing only reads: the space's workspace is not made for it.
  EXPECT_EQ(uses, std::vector<chat::ToolScopeUse>(3, chat::ToolScopeUse::list));
}

TEST_F(SpaceToolServiceTest, RunsOneToolAndReportsItsOutcome) {
  auto s = service();
  const auto ok = run(*s, "@velquine.core:test.echo", json{{"a", 1}}, "sp");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.output, json({{"echo", {{"a", 1}}}}));
  EXPECT_FALSE(ok.error_message);

  const auto failed = run(*s, "@velquine.core:test.echo", json{{"fail", "bad input"}});
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error_message, "bad input");

  // A tool the provider cannot run is a failed output, not an error of the call.
  const auto unknown = run(*s, "@velquine.core:nope", json::object());
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.error_message, "tool execution failed");
  EXPECT_EQ(unknown.output, json({{"code", "TOOL_FAILED"}}));

  EXPECT_EQ(test::error_of([&] { run(*s, "x", json::object(), "broken"); }), "[INVALID_WORKSPACE] nope");
  auto none = service(false);
  EXPECT_EQ(test::error_of([&] { run(*none, "x", json::object()); }), "[UNAVAILABLE] no tool provider for this space");
  // A tool that runs gets its space's workspace.
  EXPECT_EQ(uses, std::vector<chat::ToolScopeUse>(5, chat::ToolScopeUse::run));
}

TEST_F(SpaceToolServiceTest, ToolsTheProviderKeepsForASessionAreRefusedWithoutRunning) {
  auto s = service();
  for (const char* name : {"@velquine.core:test.session_only", " @velquine.core:test.session_only "}) {
    const auto refused = run(*s, name, json{{"a", 1}}, "sp");
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error_message, "[UNAUTHENTICATED] tool requires a trusted session; direct tool RPC cannot submit");
  }
  EXPECT_EQ(*session_only->runs, 0);
  // Other tools of the same provider still run.
  EXPECT_TRUE(run(*s, "@velquine.core:test.echo", json::object(), "sp").success);
}

}  // namespace
}  // namespace vq::extension
