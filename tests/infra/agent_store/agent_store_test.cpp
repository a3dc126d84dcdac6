#include "infra/agent_store/agent_store.hpp"

#include "common/error.hpp"
#include "support/error_of.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <atomic>
#include <thread>

namespace vq::agent_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vq::test::read_text;
using vq::test::write_text;
using vq::test::error_of;

class AgentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_agent_store_XXXXXX";
    root_ = fs::path(mkdtemp(tmpl));
    agents_ = root_ / "agents";
    previous_ = configure_agent_store_services({[](const SkillsRoot&) {
                                      return std::vector<InstalledSkillPackage>{
                                          {"@acme/skills", {{"Write-Doc", "写文档", "writes docs", {}}, {"bad id!", "x", {}, {}}}}};
                                    },
                                    [](const fs::path&) { return std::make_shared<EmptyToolProvider>(); }});
    tools_ = {{"@velquine.core:shell.run", "runs a command", json::object()}, {"plain_tool", "p", json::object()}};
  }
  void TearDown() override {
    configure_agent_store_services(previous_);
    fs::remove_all(root_);
  }
  void write_agent(const std::string& dir, const json& doc) { write_text(agents_ / dir / "agent.json", doc.dump(2)); }
  AgentProfile read(const std::string& id) { return read_agent_profile(agents_, id, tools_, std::nullopt); }
  AgentProfile base(const std::string& id) {
    AgentProfile p;
    p.id = id;
    p.likeness = "a calm helper";
    return p;
  }

  fs::path root_, agents_;
  std::vector<ToolDefinition> tools_;
  AgentStoreServices previous_;
};

TEST_F(AgentStoreTest, ReadsResolvesAndNormalisesProfiles) {
  write_agent("agt_one", {{"id", "agt_other"},
                          {"likeness", "x"},
                          {"avatar", ""},
                          {"roleModels", {"  ", " Ada  "}},
                          {"skills", {"@acme.skills:write_doc", "@nope:x"}},
                          {"tools", {"@velquine/core/shell.run", "missing"}},
                          {"keep", true}});
  auto p = read("agt_one");
  EXPECT_EQ(p.id, "agt_one");
  EXPECT_EQ(p.avatar, std::string(kDefaultAvatar));
  EXPECT_EQ(p.role_models, std::vector<std::string>{"Ada"});
  EXPECT_EQ(p.skills, std::vector<std::string>{"@acme.skills:write_doc"});
  ASSERT_EQ(p.skill_refs.size(), 1u);
  EXPECT_EQ(p.skill_refs[0].source, "extension:@acme/skills");
  EXPECT_EQ(p.skill_refs[0].description, "writes docs");
  EXPECT_EQ(p.tools, std::vector<std::string>{"@velquine.core:shell.run"});
  ASSERT_EQ(p.tool_refs.size(), 1u);
  EXPECT_EQ(p.tool_refs[0].name, "shell.run");
  EXPECT_EQ(p.tool_refs[0].source, "extension:@velquine.core");

  // The legacy tool id was written back, through a complete file, keeping unknown keys
  // and the unknown skill.
  json file = json::parse(read_text(agents_ / "agt_one" / "agent.json"));
  EXPECT_EQ(file["tools"], (json{"@velquine.core:shell.run", "missing"}));
  EXPECT_EQ(file["skills"], (json{"@acme.skills:write_doc", "@nope:x"}));
  EXPECT_EQ(file["keep"], true);
  EXPECT_EQ(read_text(agents_ / "agt_one" / "agent.json"), file.dump(2));
  EXPECT_EQ(std::distance(fs::directory_iterator(agents_ / "agt_one"), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(AgentStoreTest, LegacyTaskIdsExpandAndTheFileIsRewritten) {
  write_agent("agt_t", {{"id", "agt_t"}, {"likeness", "x"}, {"tools", {"read_task", "@velquine.core:goal.read"}}});
  tools_.push_back({"@velquine.core:goal.read", "", json::object()});
  tools_.push_back({"@velquine.core:goal.update", "", json::object()});
  EXPECT_EQ(read("agt_t").tools, (std::vector<std::string>{"@velquine.core:goal.read", "@velquine.core:goal.update"}));
  EXPECT_EQ(json::parse(read_text(agents_ / "agt_t" / "agent.json"))["tools"],
            (json{"@velquine.core:goal.read", "@velquine.core:goal.update"}));
}

TEST_F(AgentStoreTest, RefusalsOnRead) {
  write_agent("agt_nolike", {{"id", "agt_nolike"}});
  write_text(agents_ / "agt_broken" / "agent.json", "{not json");
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"agt_", "[INVALID_ARGUMENT] agent directory must be named agt_<md5(timestamp+uuid)>"},
      {"agt_a-b", "[INVALID_ARGUMENT] agent directory must be named agt_<md5(timestamp+uuid)>"},
      {"agt_../../etc", "[INVALID_ARGUMENT] agent directory must be named agt_<md5(timestamp+uuid)>"},
      {"agt_missing", "[NOT_FOUND] agent 'agt_missing' not found"},
      {"agt_nolike", "[INVALID_ARGUMENT] invalid agent 'agt_nolike' profile: missing field `likeness` at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read(c.id); }).substr(0, c.error.size()), c.error) << c.id;
  EXPECT_EQ(error_of([&] { read("agt_broken"); }).rfind("[INVALID_ARGUMENT] invalid agent 'agt_broken' profile: ", 0),
            0u);
}

TEST_F(AgentStoreTest, CacheServesWithoutReadingUntilTheFolderChanges) {
  write_agent("agt_c", {{"id", "agt_c"}, {"likeness", "x"}});
  read("agt_c");
  auto reads = agent_cache_stats().file_reads;
  read("agt_c");
  read("agt_c");
  EXPECT_EQ(agent_cache_stats().file_reads, reads) << "a cached profile needs no file read";

  // Other tool definitions resolve from the cached parse, still without a read.
  tools_.push_back({"@x.y:z", "", json::object()});
  read("agt_c");
  EXPECT_EQ(agent_cache_stats().file_reads, reads);

  write_text(agents_ / "agt_c" / "memory.db", "x");
  read("agt_c");
  EXPECT_EQ(agent_cache_stats().file_reads, reads + 1) << "a change of memory.db refreshes the entry";

  // Rewritten with the same size: the atomic replacement is a new file, so it is noticed.
  write_agent("agt_c", {{"id", "agt_c"}, {"likeness", "y"}});
  EXPECT_EQ(read("agt_c").likeness, "y");
}

// A caller that keeps its tool definitions passes their fingerprint, made once: the profile is
// the one resolved against those definitions, and an edit of the profile is seen as before.
TEST_F(AgentStoreTest, AFingerprintMadeBeforeResolvesAlike) {
  write_agent("agt_f", {{"id", "agt_f"}, {"likeness", "x"}, {"tools", {"@velquine.core:shell.run", "plain_tool"}}});
  const std::string fingerprint = tool_definitions_fingerprint(tools_);
  EXPECT_EQ(fingerprint, tool_definitions_fingerprint(tools_));
  auto with = [&] { return read_agent_profile(agents_, "agt_f", tools_, std::nullopt, fingerprint); };
  EXPECT_EQ(with().tool_refs.size(), read("agt_f").tool_refs.size());
  EXPECT_EQ(with().tools, read("agt_f").tools);
  auto fewer = tools_;
  fewer.pop_back();
  EXPECT_NE(tool_definitions_fingerprint(fewer), fingerprint);
  write_agent("agt_f", {{"id", "agt_f"}, {"likeness", "edited"}});
  EXPECT_EQ(with().likeness, "edited");
}

TEST_F(AgentStoreTest, ListingSkipsBadFoldersAndIsCached) {
  EXPECT_TRUE(list_agent_profiles(root_ / "nowhere", tools_, std::nullopt).empty());
  write_agent("agt_b", {{"id", "agt_b"}, {"likeness", "x"}});
  write_agent("agt_a", {{"id", "agt_a"}, {"likeness", "x"}});
  write_agent("agt_", {{"id", "agt_"}, {"likeness", "x"}});
  write_agent("agt_x-y", {{"id", "agt_x"}, {"likeness", "x"}});
  fs::create_directories(agents_ / "agt_empty");
  write_text(agents_ / "agt_file", "not a folder");
  auto list = list_agent_profiles(agents_, tools_, std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "agt_a");
  EXPECT_EQ(list[1].id, "agt_b");
  auto reads = agent_cache_stats().file_reads;
  EXPECT_EQ(list_agent_profiles(agents_, tools_, std::nullopt), list);
  EXPECT_EQ(agent_cache_stats().file_reads, reads);

  write_agent("agt_c", {{"id", "agt_c"}, {"likeness", "x"}});
  EXPECT_EQ(list_agent_profiles(agents_, tools_, std::nullopt).size(), 3u);
  write_agent("agt_d", {{"id", "agt_d"}});
  EXPECT_EQ(error_of([&] { list_agent_profiles(agents_, tools_, std::nullopt); }),
            "[INVALID_ARGUMENT] invalid agent 'agt_d' profile: missing field `likeness` at line 3 column 1");
}

TEST_F(AgentStoreTest, SaveRefusalsLeaveTheDiskUntouched) {
  struct Case {
    std::function<void(AgentProfile&)> change;
    std::string error;
  } cases[] = {
      {[](AgentProfile& p) { p.id = "agt_a-b"; },
       "[INVALID_ARGUMENT] agent directory must be named agt_<md5(timestamp+uuid)>"},
      {[](AgentProfile& p) { p.name = "Bob"; }, "[INVALID_ARGUMENT] 智能体名字必须为 2-4 字的纯中文"},
      {[](AgentProfile& p) { p.name = "明"; }, "[INVALID_ARGUMENT] 智能体名字必须为 2-4 字的纯中文"},
      {[](AgentProfile& p) { p.name = "一二三四五"; }, "[INVALID_ARGUMENT] 智能体名字必须为 2-4 字的纯中文"},
      {[](AgentProfile& p) { p.name = "小 明"; }, "[INVALID_ARGUMENT] 智能体名字必须为 2-4 字的纯中文"},
      {[](AgentProfile& p) { p.skills = {"@acme.skills:write_doc", "@acme.skills:nope"}; },
       "[INVALID_ARGUMENT] unknown skills ID: @acme.skills:nope"},
      {[](AgentProfile& p) { p.tools = {"@velquine/core/shell.run", "@velquine.core:other"}; },
       "[INVALID_ARGUMENT] unknown tools ID: @velquine.core:other"},
      {[](AgentProfile& p) { p.likeness = "   "; }, "[INVALID_ARGUMENT] likeness is required"},
  };
  for (const auto& c : cases) {
    AgentProfile p = base("agt_new");
    c.change(p);
    EXPECT_EQ(error_of([&] { save_agent_profile(agents_, p, tools_, std::nullopt); }), c.error);
  }
  EXPECT_FALSE(fs::exists(agents_));
}

// A store nobody handed the skill listing to says so rather than resolving against no skills.
TEST_F(AgentStoreTest, WithoutASkillListingReadsAndSavesAreRefused) {
  write_agent("agt_old", {{"id", "agt_old"}, {"likeness", "x"}, {"skills", {"@acme.skills:write_doc"}}});
  const std::string before = read_text(agents_ / "agt_old" / "agent.json");
  configure_agent_store_services({});
  const std::string unavailable = "[UNAVAILABLE] installed-skill listing not configured";
  EXPECT_EQ(error_of([&] { build_skill_catalogue(std::nullopt); }), unavailable);
  EXPECT_EQ(error_of([&] { read("agt_old"); }), unavailable);
  EXPECT_EQ(error_of([&] { save_agent_profile(agents_, base("agt_new"), tools_, std::nullopt); }), unavailable);
  EXPECT_FALSE(fs::exists(agents_ / "agt_new"));
  EXPECT_EQ(read_text(agents_ / "agt_old" / "agent.json"), before);
  // Nor does a store without the tool registry resolve an agent against no tools.
  configure_agent_store_services({[](const SkillsRoot&) { return std::vector<InstalledSkillPackage>{}; }, {}});
  EXPECT_EQ(error_of([&] { load_agent_profile(agents_, "agt_old", std::nullopt); }),
            "[UNAVAILABLE] agent tool registry not configured");
  EXPECT_EQ(read_text(agents_ / "agt_old" / "agent.json"), before);
}

TEST_F(AgentStoreTest, SaveCreatesTheAgentAndStoresTheProfileAsGiven) {
  AgentProfile p = base("agt_new");
  p.name = " 小明 ";
  p.tools = {"@velquine/core/shell.run"};
  p.skills = {"@acme.skills:write_doc"};
  p.tool_refs = {{"x", "tool", "x", "", "", "", "builtin"}};
  auto saved = save_agent_profile(agents_, p, tools_, std::nullopt);
  EXPECT_TRUE(fs::is_directory(agents_ / "agt_new" / "workspace"));
  EXPECT_EQ(saved.name, " 小明 ");
  EXPECT_EQ(saved.tools, std::vector<std::string>{"@velquine.core:shell.run"});
  ASSERT_EQ(saved.skill_refs.size(), 1u);
  json file = json::parse(read_text(agents_ / "agt_new" / "agent.json"));
  // Stored as written, then rewritten in its current form by the read that returns it.
  EXPECT_EQ(file["tools"], json{"@velquine.core:shell.run"});
  EXPECT_EQ(file["name"], " 小明 ");
  for (auto key : {"skillRefs", "toolRefs", "roleModelRefs"}) EXPECT_FALSE(file.contains(key)) << key;

  // A later save keeps memoryKey, drops other foreign keys and the legacy list files.
  file["memoryKey"] = "k1";
  file["stray"] = 1;
  write_text(agents_ / "agt_new" / "agent.json", file.dump(2));
  write_text(agents_ / "agt_new" / "skills.json", "[]");
  write_text(agents_ / "agt_new" / "tools.json", "[]");
  AgentProfile q = base("agt_new");
  q.likeness = "changed";
  EXPECT_EQ(save_agent_profile(agents_, q, tools_, std::nullopt).likeness, "changed");
  json after = json::parse(read_text(agents_ / "agt_new" / "agent.json"));
  EXPECT_EQ(after["memoryKey"], "k1");
  EXPECT_FALSE(after.contains("stray"));
  EXPECT_FALSE(fs::exists(agents_ / "agt_new" / "skills.json"));
  EXPECT_FALSE(fs::exists(agents_ / "agt_new" / "tools.json"));
}

TEST_F(AgentStoreTest, SaveOverAnInvalidProfileAbortsWithoutTouchingIt) {
  write_text(agents_ / "agt_bad" / "agent.json", R"({"id":"agt_bad"})");
  auto err = error_of([&] { save_agent_profile(agents_, base("agt_bad"), tools_, std::nullopt); });
  EXPECT_EQ(err, "[INVALID_ARGUMENT] invalid agent 'agt_bad' profile: missing field `likeness` at line 1 column 16");
  EXPECT_EQ(read_text(agents_ / "agt_bad" / "agent.json"), R"({"id":"agt_bad"})");
}

// Whatever sits beside agent.json does not stop a save, and a write that fails says the
// system's error alone.
TEST_F(AgentStoreTest, SaveWritesPastLeftoversAndFailsWithTheSystemsText) {
  fs::create_directories(agents_ / "agt_left" / "agent.json.tmp");
  EXPECT_EQ(save_agent_profile(agents_, base("agt_left"), tools_, std::nullopt).likeness, "a calm helper");
  EXPECT_EQ(json::parse(read_text(agents_ / "agt_left" / "agent.json"))["likeness"], "a calm helper");

  // An agents folder so deep that agent.json can be named but no temporary beside it: the write
  // fails even for root.
  fs::path deep = agents_;
  const std::size_t wanted = PATH_MAX - 1 - std::string("/agt_deep/agent.json").size();
  while (deep.native().size() + 1 < wanted)
    deep /= std::string(std::min<std::size_t>(200, wanted - deep.native().size() - 1), 'd');
  ASSERT_EQ(deep.native().size(), wanted);
  EXPECT_EQ(error_of([&] { save_agent_profile(deep, base("agt_deep"), tools_, std::nullopt); }),
            "File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(deep / "agt_deep" / "agent.json"));
}

TEST_F(AgentStoreTest, ConcurrentSavesAndReadsNeverSeeAHalfWrittenFile) {
  save_agent_profile(agents_, base("agt_busy"), tools_, std::nullopt);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = read_text(agents_ / "agt_busy" / "agent.json");
      if (!json::accept(text)) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        AgentProfile p = base("agt_busy");
        p.system_prompt = std::string(static_cast<std::size_t>(1000 + 3000 * ((i + w) % 3)), 'x');
        save_agent_profile(agents_, p, tools_, std::nullopt);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(json::accept(read_text(agents_ / "agt_busy" / "agent.json")));
}

}  // namespace
}  // namespace vq::agent_store
