// A turn reuses the tool set of its space while what the set is made of is unchanged, and never
// offers what changed since: a new stamp makes a new set, the settings of the tool policy are
// read for every turn, and only a few sets are kept.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "biz/chat/turn_tool_sets.hpp"
#include "biz/compaction/context_model.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "biz/tool/recall_tool_provider.hpp"
#include "biz/tool/tool_policy.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;

class PlainTool final : public BuiltinTool {
 public:
  explicit PlainTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return ToolDefinition{name_, "plain", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override { co_return ToolOutput{std::nullopt, json::object(), true}; }

 private:
  std::string name_;
};

// What the sets read, changed by the cases: the stamp, the tools a new set is made with, the
// settings document and the provider instances.
struct World {
  std::mutex mutex;
  std::optional<std::string> stamp = "v1";
  // Core catalogue tools, and a long-tail tool that no turn is offered.
  std::vector<std::string> tools = {"@velquine.core:shell.run", "@velquine.core:http.search", "@velquine.core:file.list",
                                    "@acme.notes:notes.sync"};
  json settings = json::object();
  json instances = json::array();
  int made = 0;
};

class TurnToolSetsTest : public ::testing::Test {
 protected:
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::shared_ptr<tool::ToolCallPolicy> policy_ = [this] {
    auto p = std::make_shared<tool::ToolCallPolicy>();
    p->settings = [w = world_] {
      std::lock_guard lock(w->mutex);
      return std::make_shared<const json>(w->settings);
    };
    return p;
  }();
  std::shared_ptr<tool::ToolPolicySources> sources_ = [this] {
    auto s = std::make_shared<tool::ToolPolicySources>();
    s->settings_document = [w = world_] {
      std::lock_guard lock(w->mutex);
      return std::make_shared<const json>(w->settings);
    };
    s->provider_instances = [w = world_] {
      std::lock_guard lock(w->mutex);
      return std::make_shared<const json>(w->instances);
    };
    return s;
  }();

  TurnToolSets sets(std::size_t capacity = 4) {
    return TurnToolSets(
        [w = world_](const ToolSetKey&) {
          std::lock_guard lock(w->mutex);
          return w->stamp;
        },
        policy_, sources_, capacity);
  }
  TurnToolSets::Make make() {
    return [w = world_](const ToolSetKey&) {
      std::lock_guard lock(w->mutex);
      ++w->made;
      std::vector<tool::SharedTool> tools;
      for (const auto& name : w->tools) tools.push_back(std::make_shared<PlainTool>(name));
      return std::make_shared<tool::CoreToolRegistry>(std::move(tools), std::make_shared<ToolLimits>(),
                                                      tool::ProviderToolHandles{}, nullptr);
    };
  }
  static ToolSetKey key(std::string space = "space-1") { return ToolSetKey{"/ws/" + space, std::nullopt, space, {}}; }
};

bool offers(const OfferedTools& offered, std::string_view name) {
  for (const auto& d : *offered.definitions)
    if (d.name == name) return true;
  return false;
}

// A search target on an instance, so that http.search is configured.
json search_settings() {
  const json target{{"providerInstanceId", "p1"}, {"modelId", "m"}, {"wireProtocol", "openai-compatible"}};
  return json{{"categories", {{"search", {{"defaultPrimary", target}}}}}};
}
json instance(int uses) {
  return json::array({json{{"id", "p1"}, {"name", "p1"}, {"accounts", {{{"id", "a1"}, {"useCount", uses}}}}}});
}

TEST_F(TurnToolSetsTest, EachChangeIsSeenByTheNextTurnAndNothingElseMakesANewSet) {
  struct Case {
    const char* change;
    std::function<void(World&)> apply;
    bool new_set;            // the registry is made again
    bool new_definitions;    // the definitions are made again
    const char* offered;     // a tool the next turn must offer, or none
    const char* not_offered; // a tool the next turn must not offer, or none
  };
  const Case cases[] = {
      {"nothing", [](World&) {}, false, false, "@velquine.core:file.list", "@velquine.core:http.search"},
      {"what the set is made of (an extension, an MCP server, a folder)",
       [](World& w) {
         w.stamp = "v2";
         w.tools.push_back("@velquine.core:file.grep");
       },
       true, true, "@velquine.core:file.grep", nullptr},
      {"a tool switched off in the settings",
       [](World& w) { w.settings["toolPolicy"]["disabledTools"] = json::array({"@velquine.core:file.list"}); }, false,
       true, nullptr, "@velquine.core:file.list"},
      {"the tool switched on again", [](World& w) { w.settings.erase("toolPolicy"); }, false, true,
       "@velquine.core:file.list", nullptr},
      {"a search provider configured",
       [](World& w) {
         w.settings = search_settings();
         w.instances = instance(0);
       },
       false, true, "@velquine.core:http.search", nullptr},
      {"the provider's account used", [](World& w) { w.instances = instance(7); }, false, false,
       "@velquine.core:http.search", nullptr},
      {"the provider switched off", [](World& w) { w.instances[0]["enabled"] = false; }, false, true, nullptr,
       "@velquine.core:http.search"},
      {"a stamp that cannot be told",
       [](World& w) {
         w.stamp.reset();
         w.tools.push_back("@velquine.core:task.list");
       },
       true, true, "@velquine.core:task.list", nullptr},
      {"still none", [](World&) {}, true, true, "@velquine.core:task.list", nullptr},
      {"a stamp again", [](World& w) { w.stamp = "v3"; }, true, true, nullptr, nullptr},
      {"and nothing changed after it", [](World&) {}, false, false, nullptr, nullptr},
  };
  auto tool_sets = sets();
  OfferedTools last = tool_sets.offer(key(), make());
  for (const auto& c : cases) {
    int made = 0;
    {
      std::lock_guard lock(world_->mutex);
      c.apply(*world_);
      made = world_->made;
    }
    const OfferedTools next = tool_sets.offer(key(), make());
    EXPECT_EQ(world_->made != made, c.new_set) << c.change;
    EXPECT_EQ(next.tools != last.tools, c.new_set) << c.change;
    EXPECT_EQ(next.definitions != last.definitions, c.new_definitions) << c.change;
    if (c.offered) {
      EXPECT_TRUE(offers(next, c.offered)) << c.change;
    }
    if (c.not_offered) {
      EXPECT_FALSE(offers(next, c.not_offered)) << c.change;
    }
    // The long tail is found with tool.search, never offered at the top level.
    EXPECT_FALSE(offers(next, "@acme.notes:notes.sync")) << c.change;
    EXPECT_TRUE(offers(next, "@velquine.core:tool.search") && offers(next, "@velquine.core:tool.invoke")) << c.change;
    // Whatever is kept, the offer is what the set's recall provider offers now.
    EXPECT_EQ(*next.definitions, next.recall->definitions()) << c.change;
    EXPECT_EQ(next.definitions_tokens, compaction::estimate_tools_tokens(*next.definitions)) << c.change;
    EXPECT_EQ(next.tools->call_policy(), policy_) << c.change;
    last = next;
  }
}

TEST_F(TurnToolSetsTest, SetsAreKeptPerKeyAndOnlyTheMostRecentlyUsed) {
  auto tool_sets = sets(2);
  const auto one = tool_sets.offer(key("space-1"), make());
  const auto two = tool_sets.offer(key("space-2"), make());
  EXPECT_NE(one.tools, two.tools);
  EXPECT_EQ(tool_sets.offer(key("space-1"), make()).tools, one.tools);
  EXPECT_EQ(world_->made, 2);
  // Another agent in the same workspace is another key.
  ToolSetKey agent = key("space-1");
  agent.agent_id = "agt_1";
  EXPECT_NE(tool_sets.offer(agent, make()).tools, one.tools);
  EXPECT_EQ(world_->made, 3);
  EXPECT_EQ(tool_sets.size(), 2u);
  // space-2 was used least recently and went; space-1 stayed.
  EXPECT_EQ(tool_sets.offer(key("space-1"), make()).tools, one.tools);
  EXPECT_NE(tool_sets.offer(key("space-2"), make()).tools, two.tools);
  EXPECT_EQ(world_->made, 4);
  EXPECT_EQ(tool_sets.size(), 2u);
}

TEST_F(TurnToolSetsTest, NoToolsWhenNoneCanBeMade) {
  auto tool_sets = sets();
  const auto none = tool_sets.offer(key(), [](const ToolSetKey&) { return std::shared_ptr<tool::CoreToolRegistry>(); });
  EXPECT_FALSE(none.tools);
  EXPECT_FALSE(none.recall);
  EXPECT_FALSE(none.definitions);
  EXPECT_EQ(tool_sets.size(), 0u);
  // The next turn tries again.
  EXPECT_TRUE(tool_sets.offer(key(), make()).tools);
}

}  // namespace
}  // namespace vq::chat
