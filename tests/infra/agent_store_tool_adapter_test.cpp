#include <gtest/gtest.h>

#include "common/error.hpp"
#include "infra/agent_store_tool_adapter.hpp"

namespace vq::agent_store {
namespace {

struct Calls {
  std::vector<std::string> executed;
  std::vector<std::string> wrapped;
};

std::vector<std::string> drain(ToolTextStream& s) {
  std::vector<std::string> out;
  while (auto t = s.next()) out.push_back(*t);
  EXPECT_FALSE(s.next()) << "an ended stream stays ended";
  return out;
}

TEST(AgentStoreToolAdapter, OwnToolsRunThroughExecuteInEitherIdForm) {
  Calls calls;
  ToolOutput result{std::nullopt, nlohmann::json{{"items", nlohmann::json::array({1, 2})}}, true};
  auto execute = [&](std::string_view id, const nlohmann::json&) {
    calls.executed.emplace_back(id);
    return result;
  };
  auto wrapped = [&](std::string_view id, const nlohmann::json&) -> std::unique_ptr<ToolTextStream> {
    calls.wrapped.emplace_back(id);
    return std::make_unique<SingleTextStream>("from wrapped");
  };
  for (const char* id : {"@velquine.core:agent.memory.list", "@velquine/core/agent.memory.list"}) {
    auto stream = agent_store_call(id, {}, execute, wrapped);
    EXPECT_EQ(drain(*stream), std::vector<std::string>{R"({"items":[1,2]})"}) << id;
  }
  for (const char* id : {"@velquine.core:shell.run", "@velquine.core:agent.memory", "@velquine.core:agent.memory.list "}) {
    auto stream = agent_store_call(id, {}, execute, wrapped);
    EXPECT_EQ(drain(*stream), std::vector<std::string>{"from wrapped"}) << id;
  }
  EXPECT_EQ(calls.executed.size(), 2u);
  EXPECT_EQ(calls.wrapped.size(), 3u);
}

TEST(AgentStoreToolAdapter, FailedOwnToolsBecomeErrors) {
  auto wrapped = [](std::string_view, const nlohmann::json&) -> std::unique_ptr<ToolTextStream> { return nullptr; };
  struct Case {
    std::optional<std::string> message;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "tool execution failed"}, {"no such memory", "no such memory"}}) {
    auto execute = [&](std::string_view, const nlohmann::json&) { return ToolOutput{c.message, nullptr, false}; };
    try {
      agent_store_call("@velquine/core/agent.memory.get", {}, execute, wrapped);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const vq::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  auto throwing = [](std::string_view, const nlohmann::json&) -> ToolOutput { throw vq::Error("[NOT_FOUND] agent"); };
  EXPECT_THROW(agent_store_call("@velquine.core:agent.profile.read", {}, throwing, wrapped), vq::Error);
}

}  // namespace
}  // namespace vq::agent_store
