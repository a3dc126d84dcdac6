#include "infra/agent_store/agent_tool_provider.hpp"

#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq::agent_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vq::test::write_text;

class FakeCore final : public ToolProvider {
 public:
  std::vector<ToolDefinition> defs;
  std::vector<ToolDefinition> definitions() override { return defs; }
  json execute(std::string_view name, const json&, const ToolCallContext&) override {
    return {{"passedOn", std::string(name)}};
  }
};

class AgentToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_agent_tools_XXXXXX";
    root_ = fs::path(mkdtemp(tmpl));
    agents_ = root_ / "agents";
    core_ = std::make_shared<FakeCore>();
    core_->defs = {{"@velquine.core:shell.run", "runs", json::object()}};
    previous_ = configure_agent_store_services(
        {[](const SkillsRoot&) { return std::vector<InstalledSkillPackage>{}; }, [this](const fs::path&) { return core_; }});
    AgentProfile p;
    p.id = "agt_me";
    p.likeness = "me";
    save_agent_profile(agents_, p, core_->defs, std::nullopt);
    provider_ = std::make_shared<AgentStoreToolProvider>(core_, AgentToolProviderOptions{agents_, std::nullopt, {}},
                                                         std::string("agt_me"));
    ctx_.tool_workspace = agents_ / "agt_me" / "workspace";
  }
  void TearDown() override {
    configure_agent_store_services(previous_);
    fs::remove_all(root_);
  }
  json call(std::string_view tool, const json& args) { return provider_->execute(tool, args, ctx_); }
  std::string error_of(std::string_view tool, const json& args) {
    try {
      call(tool, args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  fs::path root_, agents_;
  std::shared_ptr<FakeCore> core_;
  AgentStoreServices previous_;
  std::shared_ptr<AgentStoreToolProvider> provider_;
  ToolCallContext ctx_;
};

std::vector<std::string> drain(std::unique_ptr<ToolTextStream> stream) {
  std::vector<std::string> out;
  while (auto t = stream->next()) out.push_back(*t);
  return out;
}

TEST_F(AgentToolsTest, StreamingCallsAnswerTheStoresIdsAndPassTheRestOn) {
  const auto saved = drain(provider_->call("@velquine/core/agent.memory.save",
                                           json{{"tier", "semantic"}, {"content", "tea"}}, ctx_));
  ASSERT_EQ(saved.size(), 1u);
  const std::string id = json::parse(saved[0])["item"]["id"];
  // Both id forms run the store's own tool and answer one compact JSON text.
  for (const char* tool : {"@velquine.core:agent.memory.list", "@velquine/core/agent.memory.list"}) {
    const auto listed = drain(provider_->call(tool, json::object(), ctx_));
    ASSERT_EQ(listed.size(), 1u) << tool;
    EXPECT_EQ(json::parse(listed[0])["items"][0]["id"], id) << tool;
    EXPECT_EQ(listed[0], json::parse(listed[0]).dump()) << tool;
  }
  // Another family's tool reaches the wrapped provider, never the store.
  EXPECT_EQ(drain(provider_->call("@velquine.core:shell.run", json::object(), ctx_)),
            std::vector<std::string>{R"({"passedOn":"@velquine.core:shell.run"})"});
  // A failing own tool is the call's error.
  std::string error;
  try {
    provider_->call("@velquine.core:agent.memory.get", json::object(), ctx_);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "[INVALID_ARGUMENT] memory id is required");
}

TEST_F(AgentToolsTest, DefinitionsFollowTheWrappedOnes) {
  core_->defs.push_back({"@velquine.core:agent.profile.update", "already there", json::object()});
  auto defs = provider_->definitions();
  ASSERT_EQ(defs.size(), 7u);
  EXPECT_EQ(defs[2].name, "@velquine.core:agent.profile.read");
  EXPECT_EQ(defs[6].name, "@velquine.core:agent.profile.update");
  const auto& props = defs[6].parametersSchema["properties"];
  EXPECT_EQ(props["agentId"]["description"], "当前会话智能体自身 ID，必须传 \"agt_me\"");
  EXPECT_EQ(props["skills"]["items"]["enum"], json::array());
  auto tools = props["tools"]["items"]["enum"];
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "@velquine.core:agent.profile.update"), 1);
  EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end()));
  EXPECT_EQ(defs[6].parametersSchema["additionalProperties"], false);

  auto unbound = provider_->bind_agent(std::nullopt)->definitions();
  EXPECT_EQ(unbound[2].parametersSchema["properties"]["agentId"]["description"],
            "当前会话智能体自身 ID，必须传入当前会话智能体 ID");
}

TEST_F(AgentToolsTest, ArgumentChecksOfTheMemoryTools) {
  auto unbound = provider_->bind_agent(std::string("  "));
  try {
    unbound->execute("agent.memory.read", json::array(), ctx_);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[PERMISSION_DENIED] agent self-profile/memory tools require an agent-bound session");
  }
  struct Case {
    const char* tool;
    json args;
    const char* error;
  } cases[] = {
      {"agent.memory.read", json::array(), "[INVALID_ARGUMENT] expected memory arguments object"},
      {"agent.memory.read", {{"note", 1}}, "[INVALID_ARGUMENT] unsupported memory field"},
      {"@velquine.core:agent.memory.read", {{"id", 5}}, "[INVALID_ARGUMENT] memory id must be a string"},
      {"@velquine/core/agent.memory.write", {{"delete", "yes"}}, "[INVALID_ARGUMENT] memory delete must be a boolean"},
      {"agent.memory.write", {{"delete", true}, {"id", "nope"}}, "[NOT_FOUND] memory 'nope' not found"},
      {"agent.memory.write", {{"delete", true}}, "[INVALID_ARGUMENT] memory id is required"},
      {"agent.memory.write", {{"tier", "semantic"}}, "[INVALID_ARGUMENT] memory content is required"},
      {"agent.memory.write", {{"content", "x"}}, "[INVALID_ARGUMENT] memory tier is required"},
      {"agent.memory.write", {{"content", "x"}, {"keySteps", 1}}, "[INVALID_ARGUMENT] keySteps must be an array"},
      {"agent.memory.recall", {{"limit", "3"}}, "[INVALID_ARGUMENT] memory limit must be an integer"},
      {"agent.memory.recall", {{"tier", "x"}}, "[INVALID_ARGUMENT] invalid memory tier: x"},
      {"@velquine.core:agent.memory.get", json::object(), "[INVALID_ARGUMENT] memory id is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.tool, c.args), c.error) << c.tool << " " << c.args;
  EXPECT_EQ(error_of("agent.memory.write", {{"content", "x"}, {"keySteps", {{{"nostep", 1}}}}})
                .rfind("[INVALID_ARGUMENT] invalid keySteps: missing field `step`", 0),
            0u);
  EXPECT_EQ(call("other.tool", json::object())["passedOn"], "other.tool");
}

TEST_F(AgentToolsTest, WriteReadDeleteAndStructuredWrites) {
  auto saved = call("agent.memory.write", {{"tier", "semantic"}, {"content", "fact"}, {"contributionScore", 0.9}});
  const std::string id = saved["item"]["id"];
  EXPECT_EQ(saved["item"]["contributionScore"], 0.5) << "a plain write ignores the score";
  EXPECT_EQ(call("agent.memory.read", {{"id", "  "}})["items"].size(), 1u) << "a blank id lists";
  EXPECT_EQ(call("agent.memory.read", {{"id", id}})["item"]["content"], "fact");
  EXPECT_EQ(call("agent.memory.write", {{"id", id}, {"content", "fact two"}})["item"]["content"], "fact two");

  auto structured = call("agent.memory.write", {{"content", "plan"}, {"taskCategory", "排期"}});
  EXPECT_EQ(structured["item"]["tier"], "procedural");
  auto merged = call("agent.memory.write", {{"content", ""}, {"taskCategory", "排期"}, {"keySteps", json::array()}});
  EXPECT_EQ(merged["item"]["id"], structured["item"]["id"]);

  EXPECT_EQ(call("agent.memory.write", {{"delete", true}, {"id", id}}), (json{{"deleted", true}, {"id", id}}));
}

TEST_F(AgentToolsTest, RecallRanksLimitsAndCounts) {
  EXPECT_EQ(call("agent.memory.recall", json::object()), (json{{"items", json::array()}, {"count", 0}}));
  for (int i = 0; i < 25; ++i)
    agent_memory::save_memory(agents_, "agt_me", "semantic", std::nullopt, "note " + std::to_string(i));
  struct Case {
    json limit;
    std::size_t count;
  } cases[] = {{0, 1}, {50, 20}, {2.5, 8}, {-3, 8}, {nullptr, 8}};
  for (const auto& c : cases) {
    json args = json::object();
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(call("agent.memory.recall", args)["count"], c.count) << c.limit;
  }
  agent_memory::save_memory(agents_, "agt_me", "episodic", std::nullopt, "写剧本 for the deploy");
  auto r = call("agent.memory.recall", {{"taskCategory", " 视频与分镜制作 "}, {"query", "DEPLOY"}});
  // Only memories that match the category or the query pass when both are given.
  ASSERT_GE(r["count"].get<int>(), 1);
  for (const auto& item : r["items"]) EXPECT_NE(item["taskCategory"], "通用任务执行");
  // The playbook distilled from it has the same matches and one earlier recall.
  ASSERT_GE(r["count"].get<int>(), 2);
  EXPECT_EQ(r["items"][0]["content"], "视频与分镜制作 的可复用执行手册");
  EXPECT_EQ(r["items"][0]["recallCount"], 2);
  EXPECT_EQ(r["items"][1]["content"], "写剧本 for the deploy");
  EXPECT_EQ(r["items"][1]["recallCount"], 1);
  EXPECT_FALSE(r["items"][1]["lastRecalledAtMs"].is_null());
}

TEST_F(AgentToolsTest, ProfileReadAndUpdate) {
  EXPECT_EQ(error_of("@velquine.core:agent.profile.read", {{"agentId", "agt_other"}}),
            "[PERMISSION_DENIED] agentId must identify the current session agent");
  EXPECT_EQ(error_of("@velquine/core/agent.profile.read", {{"agentId", "agt_me"}, {"name", "x"}}),
            "[INVALID_ARGUMENT] unsupported field: name");
  EXPECT_EQ(call("@velquine.core:agent.profile.read", {{"agentId", "agt_me"}})["agent"]["id"], "agt_me");

  write_text(root_ / "outside.png", "\x89PNG\r\n\x1a\n");
  const char* update = "@velquine.core:agent.profile.update";
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {{{"name", 5}}, "[INVALID_ARGUMENT] name must be a string"},
      {{{"reason", 1}}, "[INVALID_ARGUMENT] reason must be a string"},
      {{{"model", "x"}}, "[INVALID_ARGUMENT] unsupported field: model"},
      {{{"tools", {"@velquine.core:nope"}}}, "[INVALID_ARGUMENT] unknown tools ID: @velquine.core:nope"},
      {{{"name", "Bob"}}, "[INVALID_ARGUMENT] 智能体名字必须为 2-4 字的纯中文"},
      {{{"avatar", "https://user:pw@example.com/a.png"}},
       "[INVALID_ARGUMENT] avatar requires an HTTPS image URL without credentials"},
      {{{"avatar", "https://:pw@example.com/a.png"}},
       "[INVALID_ARGUMENT] avatar requires an HTTPS image URL without credentials"},
      {{{"avatar", "https://example.com:99999/a.png"}}, "[INVALID_ARGUMENT] invalid HTTPS avatar URL"},
      {{{"avatar", "HTTPS://example.com/a.png"}},
       "[IO_ERROR] avatar source was not found in the tool workspace"},
      {{{"avatar", "/etc/passwd"}}, "[INVALID_ARGUMENT] avatar must be HTTPS or a workspace-relative image path"},
      {{{"avatar", "../../../outside.png"}}, "[PERMISSION_DENIED] avatar is outside authorized workspace"},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["agentId"] = "agt_me";
    EXPECT_EQ(error_of(update, args), c.error) << c.args;
  }
  auto stored = call(update, {{"agentId", "agt_me"}, {"tools", {"@velquine/core/shell.run"}}, {"name", "小明"},
                              {"avatar", "https://example.com/me.png"}});
  EXPECT_EQ(stored["agent"]["tools"], json{"@velquine.core:shell.run"});
  EXPECT_EQ(stored["agent"]["name"], "小明");
  EXPECT_EQ(stored["agent"]["avatar"], "https://example.com/me.png");
  // Read as a browser reads it: the space is part of the address, a backslash is a slash.
  for (const char* url : {"https://example.com/my avatar.png", "https://example.com\\img\\me.png"}) {
    auto named = call(update, {{"agentId", "agt_me"}, {"avatar", url}});
    EXPECT_EQ(named["agent"]["avatar"], url);
  }
}

TEST_F(AgentToolsTest, WorkspaceAvatarsArePublishedOnce) {
  const fs::path ws = *ctx_.tool_workspace;
  std::string png("\x89PNG\r\n\x1a\n rest of image", 23);
  write_text(ws / "img" / "me.png", png);
  write_text(ws / "fake.png", "just text");
  write_text(ws / "huge.png", "");
  fs::resize_file(ws / "huge.png", 25u * 1024 * 1024);
  const char* update = "@velquine.core:agent.profile.update";
  EXPECT_EQ(error_of(update, {{"agentId", "agt_me"}, {"avatar", "fake.png"}}),
            "[INVALID_ARGUMENT] avatar must contain PNG, JPEG or WebP image bytes");
  EXPECT_EQ(error_of(update, {{"agentId", "agt_me"}, {"avatar", "huge.png"}}),
            "[INVALID_ARGUMENT] avatar must be an image file no larger than 20MiB");
  auto a = call(update, {{"agentId", "agt_me"}, {"avatar", "img/me.png"}});
  auto b = call(update, {{"agentId", "agt_me"}, {"avatar", "img/me.png"}});
  const std::string avatar = a["agent"]["avatar"];
  EXPECT_EQ(avatar.rfind(".avatars/", 0), 0u);
  EXPECT_EQ(avatar.substr(avatar.size() - 4), ".png");
  EXPECT_EQ(b["agent"]["avatar"], avatar);
  EXPECT_EQ(std::distance(fs::directory_iterator(ws / ".avatars"), fs::directory_iterator()), 1);

  fs::remove_all(ws / ".avatars");
  fs::create_directory_symlink(root_, ws / ".avatars");
  EXPECT_EQ(error_of(update, {{"agentId", "agt_me"}, {"avatar", "img/me.png"}}),
            "[PERMISSION_DENIED] avatar publication directory must not be a symlink");
}

}  // namespace
}  // namespace vq::agent_store
