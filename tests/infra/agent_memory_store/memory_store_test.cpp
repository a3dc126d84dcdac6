#include "infra/agent_memory_store/memory_db.hpp"
#include "infra/agent_memory_store/memory_store.hpp"

#include "common/error.hpp"
#include "support/error_of.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

namespace vq::agent_memory {
namespace {

using nlohmann::json;
using vq::test::write_text;
using vq::test::any_error_of;

std::vector<std::string> ids_of(const std::vector<AgentMemory>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_memory_store_XXXXXX";
    data_ = fs::path(mkdtemp(tmpl));
    agents_ = data_ / "agents";
  }
  void TearDown() override { fs::remove_all(data_); }
  // Raw SQL on an agent's database (for rows the store would never write).
  void sql(std::string_view agent, std::string_view statement) {
    auto conn = open_agent_memory_db(agents_, agent);
    conn->exec(statement);
  }

  fs::path data_, agents_;
};

TEST_F(MemoryStoreTest, OpeningCreatesTheFolderAndTheTable) {
  EXPECT_EQ(agent_memory_db_path(agents_, "agt_1"), agents_ / "agt_1" / "memory.db");
  EXPECT_EQ(agent_memory_db_path(data_, "agt_1"), data_ / "agents" / "agt_1" / "memory.db");
  EXPECT_TRUE(list_memories(agents_, "agt_1").empty());
  EXPECT_TRUE(fs::exists(agents_ / "agt_1" / "memory.db"));
  auto conn = open_agent_memory_db(agents_, "agt_1");
  EXPECT_EQ(conn->query_value<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('memories', 'idx_memories_tier')"),
            2);
  // Any plain path segment names an agent's folder; what would leave the agents root fails.
  for (auto bad : {"../x", "agt_../../x", "agt_a/b", "a\\b", "", ".", ".."})
    EXPECT_EQ(any_error_of([&] { list_memories(agents_, bad); }),
              "[INVALID_ARGUMENT] invalid path segment '" + std::string(bad) + "'")
        << bad;
  for (auto good : {"foo", "my-agent"}) {
    EXPECT_TRUE(list_memories(agents_, good).empty()) << good;
    EXPECT_TRUE(fs::exists(agents_ / good / "memory.db")) << good;
  }
}

TEST_F(MemoryStoreTest, OldFilesGainTheAddedColumns) {
  fs::create_directories(agents_ / "agt_old");
  {
    auto conn = sqlite::acquire_sqlite_pool_connection((agents_ / "agt_old" / "memory.db").string(), true);
    conn->exec(
        "CREATE TABLE memories (id TEXT PRIMARY KEY, tier TEXT NOT NULL, content TEXT NOT NULL, "
        "first_written_at_ms INTEGER, last_recalled_at_ms INTEGER, recall_count INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO memories VALUES ('m1', 'semantic', 'fact', 1, NULL, 2);");
  }
  auto m = get_memory(agents_, "agt_old", "m1");
  EXPECT_EQ(m.task_category, "");
  EXPECT_EQ(m.contribution_score, 0.5);
  EXPECT_TRUE(m.key_steps.empty());
  EXPECT_EQ(m.recall_count, 2u);
}

TEST_F(MemoryStoreTest, RowsDecodeLenientlyAndBadRowsAreLeftOut) {
  sql("agt_r",
      "INSERT INTO memories VALUES ('a', 'semantic', 'x', NULL, NULL, 0, 'c', 'text', '[]');"
      "INSERT INTO memories VALUES ('b', 'semantic', 'x', NULL, NULL, -1, 'c', 0.5, '[]');"
      "INSERT INTO memories VALUES ('c', 'semantic', 'x', NULL, NULL, 0, 'c', 1, 'not json');"
      "INSERT INTO memories VALUES ('d', 'semantic', 'x', NULL, NULL, 0, 'c', 0.5, "
      "'[{\"step\":\"p\",\"contribution\":0.3},{\"step\":\"q\",\"contribution\":0.9},{\"step\":\"r\",\"contribution\":0.3}]');"
      "INSERT INTO memories VALUES ('e', 'semantic', 'x', 'when', NULL, 0, 'c', 0.5, '[]');");
  auto list = list_memories(agents_, "agt_r");
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(list[0].contribution_score, 0.5);
  EXPECT_EQ(list[1].contribution_score, 1.0);
  EXPECT_TRUE(list[1].key_steps.empty());
  ASSERT_EQ(list[2].key_steps.size(), 3u);
  EXPECT_EQ(list[2].key_steps[0].step, "q");
  EXPECT_EQ(list[2].key_steps[1].step, "p");
  EXPECT_EQ(list[2].key_steps[2].step, "r");
}

TEST_F(MemoryStoreTest, LegacyFilesAreImportedOnce) {
  const fs::path f = agents_ / "agt_l";
  write_text(f / "agent.json", R"({"id":"agt_l","likeness":"x","memoryKey":"k"})");
  write_text(data_ / "memorys" / "k" / "episodic.json", R"(["from key folder", {"id":"dup","tier":"episodic","content":"key"}])");
  write_text(f / "memory" / "episodic.json",
       R"(["text one", {"id":"m1","tier":"semantic","content":"obj","recallCount":3}, {"id":"dup","tier":"episodic","content":"own"}])");
  write_text(f / "memory" / "semantic.json", R"(["ok", 5])");
  write_text(f / "memory" / "procedural-howto.md", "  how to\n");
  write_text(f / "memory" / "2024-semantic-facts.md", "fact");
  write_text(f / "memory" / "daily.md", "   \n");

  auto conn = open_agent_memory_db(agents_, "agt_l");
  auto stmt = conn->prepare("SELECT id, tier, content, recall_count FROM memories ORDER BY rowid");
  std::vector<std::string> rows;
  while (stmt.step())
    rows.push_back(stmt.get<std::string>(0) + "|" + stmt.get<std::string>(1) + "|" + stmt.get<std::string>(2) + "|" +
                   std::to_string(stmt.get<std::int64_t>(3)));
  // Folder of the memory key first; the first memory of an id wins; the semantic file
  // with a number is dropped whole; the procedural note is imported, the blank one is not.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "legacy_episodic_0|episodic|from key folder|0");
  EXPECT_EQ(rows[1], "dup|episodic|key|0");
  EXPECT_EQ(rows[2], "m1|semantic|obj|3");
  EXPECT_EQ(rows[3], "legacy_procedural-howto|procedural|  how to\n|0");

  // A database that holds memories is not imported into again, even after a restart.
  write_text(f / "memory" / "semantic.json", R"(["late"])");
  sqlite::invalidate_sqlite_path((f / "memory.db").string());
  EXPECT_EQ(open_agent_memory_db(agents_, "agt_l")->query_value<std::int64_t>("SELECT COUNT(*) FROM memories"), 4);
}

TEST_F(MemoryStoreTest, MarkdownNotesByTierWhenNoTierFiles) {
  const fs::path f = agents_ / "agt_md";
  write_text(f / "memory" / "2024-semantic-facts.md", "fact");
  write_text(f / "memory" / "daily.md", "day");
  write_text(f / "memory" / "procedural-howto.md", "how");
  write_text(f / "memory" / "blank.md", " \t\n");
  auto conn = open_agent_memory_db(agents_, "agt_md");
  auto stmt = conn->prepare("SELECT id || '|' || tier FROM memories ORDER BY rowid");
  std::vector<std::string> rows;
  while (stmt.step()) rows.push_back(stmt.get<std::string>(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"legacy_daily|episodic", "legacy_2024-semantic-facts|semantic",
                                            "legacy_procedural-howto|procedural"}));
}

TEST_F(MemoryStoreTest, SaveUpdateAndRecall) {
  struct Case {
    const char* tier;
    const char* content;
  } bad[] = {{"Episodic", "x"}, {"semantic", "   "}, {"other", "x"}};
  for (const auto& c : bad)
    EXPECT_EQ(any_error_of([&] { save_memory(agents_, "agt_s", c.tier, std::nullopt, c.content); }),
              "[INVALID_ARGUMENT] memory requires a valid tier and nonempty content");

  auto a = save_memory(agents_, "agt_s", "semantic", std::nullopt, "  The Sky is BLUE  ");
  ASSERT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id.substr(0, 4), "mem_");
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(a.content, "The Sky is BLUE");
  EXPECT_TRUE(a.first_written_at_ms);
  EXPECT_EQ(any_error_of([&] { save_memory(agents_, "agt_s", "episodic", a.id, "x"); }),
            "[NOT_FOUND] memory '" + a.id + "' not found");
  EXPECT_EQ(save_memory(agents_, "agt_s", "semantic", a.id, " new ").content, "new");

  EXPECT_EQ(any_error_of([&] { update_memory(agents_, "agt_s", a.id, "bad", "x"); }),
            "[INVALID_ARGUMENT] invalid memory tier: bad");
  EXPECT_EQ(any_error_of([&] { update_memory(agents_, "agt_s", a.id, std::nullopt, " "); }),
            "[INVALID_ARGUMENT] memory content is required");
  EXPECT_EQ(any_error_of([&] { update_memory(agents_, "agt_s", "nope", std::nullopt, "x"); }),
            "[NOT_FOUND] memory 'nope' not found");
  auto u = update_memory(agents_, "agt_s", a.id, "episodic", "sky blue today");
  EXPECT_EQ(u.tier, "episodic");

  auto b = save_memory(agents_, "agt_s", "semantic", std::nullopt, "grass green");
  record_recall(agents_, "agt_s", {u, b});
  auto ua = get_memory(agents_, "agt_s", u.id), ub = get_memory(agents_, "agt_s", b.id);
  EXPECT_EQ(ua.recall_count, 1u);
  EXPECT_EQ(ub.recall_count, 1u);
  ASSERT_TRUE(ua.last_recalled_at_ms);
  EXPECT_EQ(ua.last_recalled_at_ms, ub.last_recalled_at_ms);

  EXPECT_EQ(ids_of(search_memories(agents_, "agt_s", std::nullopt, std::string("  SKY "))),
            std::vector<std::string>{u.id});
  EXPECT_EQ(any_error_of([&] { search_memories(agents_, "agt_s", std::string("Semantic"), std::nullopt); }),
            "[INVALID_ARGUMENT] invalid memory tier: Semantic");
  EXPECT_TRUE(delete_memory(agents_, "agt_s", b.id));
  EXPECT_FALSE(delete_memory(agents_, "agt_s", b.id));
}

// A listing is kept while its database is unchanged; every kind of write, through the store or
// past it, is seen by the next listing.
TEST_F(MemoryStoreTest, EveryWriteIsSeenByTheNextListing) {
  const std::string agent = "agt_l";
  const auto first = save_memory(agents_, agent, "semantic", std::nullopt, "likes tea");
  // The written tiers (the listing distils procedural playbooks of its own).
  auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& m : list_memories(agents_, agent))
      if (m.tier != "procedural") out.push_back(m.tier + ":" + m.content);
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(contents(), Texts{"semantic:likes tea"});
  std::string second_id;
  struct Case {
    const char* write;
    std::function<void()> apply;
    Texts expected;
  };
  const Case cases[] = {
      {"nothing", [] {}, {"semantic:likes tea"}},
      {"a memory saved",
       [&] { second_id = save_memory(agents_, agent, "episodic", std::nullopt, "met Ann").id; },
       {"episodic:met Ann", "semantic:likes tea"}},
      {"a memory updated", [&] { update_memory(agents_, agent, first.id, std::nullopt, "likes green tea"); },
       {"episodic:met Ann", "semantic:likes green tea"}},
      {"a memory deleted", [&] { delete_memory(agents_, agent, second_id); }, {"semantic:likes green tea"}},
      {"a row written past the store", [&] { sql(agent, "UPDATE memories SET content = 'likes coffee'"); },
       {"semantic:likes coffee"}},
      {"another agent's memory saved", [&] { save_memory(agents_, "agt_m", "semantic", std::nullopt, "x"); },
       {"semantic:likes coffee"}},
  };
  for (const auto& c : cases) {
    c.apply();
    EXPECT_EQ(contents(), c.expected) << c.write;
    EXPECT_EQ(contents(), c.expected) << c.write << " (again)";
  }
  // Recall counts are written too.
  record_recall(agents_, agent, list_memories(agents_, agent));
  EXPECT_EQ(list_memories(agents_, agent).at(0).recall_count, 1u);
}

TEST_F(MemoryStoreTest, ListingFillsInCategoriesAndDistilsOnePlaybookPerCategory) {
  sql("agt_d",
      "INSERT INTO memories (id, tier, content) VALUES ('e1', 'episodic', '写剧本\n1. 先写大纲初稿\n2. 再做分镜设计');"
      "INSERT INTO memories (id, tier, content, task_category, key_steps_json) VALUES ('e2', 'episodic', 'x', "
      "'视频与分镜制作', '[{\"step\":\"最重要的一步\",\"contribution\":0.99}]');"
      "INSERT INTO memories (id, tier, content, task_category) VALUES ('e3', 'episodic', 'plain words here', 'stale');");
  auto list = list_memories(agents_, "agt_d");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].task_category, "视频与分镜制作");
  EXPECT_EQ(list[0].contribution_score, 0.88);
  ASSERT_EQ(list[0].key_steps.size(), 2u);
  EXPECT_EQ(list[0].key_steps[0].contribution, 0.92);
  EXPECT_EQ(list[0].key_steps[0].rationale, "从历史情景记忆回填");
  EXPECT_EQ(list[2].task_category, "通用任务执行") << "a category without key steps is recomputed";
  const AgentMemory& video = list[3].task_category == "视频与分镜制作" ? list[3] : list[4];
  EXPECT_EQ(video.tier, "procedural");
  EXPECT_EQ(video.content, "视频与分镜制作 的可复用执行手册");
  EXPECT_EQ(video.id, playbook_id("视频与分镜制作"));
  EXPECT_EQ(video.recall_count, 1u);
  EXPECT_EQ(video.key_steps.front().step, "最重要的一步");
  EXPECT_NE(playbook_id("视频与分镜制作"), playbook_id("任务排期与协同"));

  // New episodic memories of the category merge into the existing playbook: no second one.
  save_memory(agents_, "agt_d", "episodic", std::nullopt, "视频 again and again");
  auto again = list_memories(agents_, "agt_d");
  for (const auto& m : again) {
    if (m.tier == "procedural") {
      EXPECT_NE(m.task_category, "") << m.id;
    }
  }
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const auto& m) { return m.tier == "procedural"; }), 2);
}

TEST_F(MemoryStoreTest, StructuredUpsertMergesWithWeightedScores) {
  AgentMemory first;
  first.tier = "procedural";
  first.task_category = " 排期 ";
  first.content = " plan ";
  first.contribution_score = 0.5;
  first.key_steps = {{"Write The Plan", "tool.a", 0.5, ""}, {"tiny", std::nullopt, 0.01, ""}};
  auto a = upsert_structured_memory(agents_, "agt_u", first);
  EXPECT_EQ(a.task_category, "排期");
  EXPECT_EQ(a.content, "plan");
  ASSERT_EQ(a.key_steps.size(), 2u);
  EXPECT_EQ(a.key_steps[1].contribution, 0.05);

  AgentMemory second;
  second.tier = "procedural";
  second.task_category = "排期";
  second.contribution_score = 1.0;
  second.key_steps = {{"write the plan", std::nullopt, 1.0, " because "}, {"brand new", std::nullopt, 3.0, ""}};
  auto b = upsert_structured_memory(agents_, "agt_u", second);
  EXPECT_EQ(b.id, a.id) << "merged into the playbook of the category";
  EXPECT_EQ(b.content, "plan");
  ASSERT_EQ(b.key_steps.size(), 3u);
  EXPECT_EQ(b.key_steps[0].step, "brand new");
  EXPECT_EQ(b.key_steps[0].contribution, 1.0);
  EXPECT_NEAR(b.key_steps[1].contribution, 0.715, 1e-12);
  EXPECT_EQ(b.key_steps[1].rationale, "because");
  EXPECT_EQ(b.key_steps[1].tool_or_skill, "tool.a");
  EXPECT_NEAR(b.contribution_score, 0.5 * 0.65 + 1.0 * 0.35 + 0.03, 1e-12);
  EXPECT_EQ(get_memory(agents_, "agt_u", a.id), b);
}

TEST_F(MemoryStoreTest, StatisticsOverAllAgents) {
  auto zero = memory_statistics(data_);
  EXPECT_EQ(zero.dump(),
            R"({"totalMemories":0,"episodicCount":0,"semanticCount":0,"proceduralCount":0,"totalRecalls":0,)"
            R"("recalledMemories":0,"neverRecalledMemories":0,"recallCoverageRate":0.0,"agentsWithMemory":0})");
  auto m = save_memory(agents_, "agt_x", "semantic", std::nullopt, "fact one");
  save_memory(agents_, "agt_x", "semantic", std::nullopt, "fact two");
  record_recall(agents_, "agt_x", {m});
  record_recall(agents_, "agt_x", {m});
  list_memories(agents_, "agt_y");
  auto s = memory_statistics(agents_);
  EXPECT_EQ(s["totalMemories"], 2);
  EXPECT_EQ(s["semanticCount"], 2);
  EXPECT_EQ(s["totalRecalls"], 2);
  EXPECT_EQ(s["recalledMemories"], 1);
  EXPECT_EQ(s["neverRecalledMemories"], 1);
  EXPECT_EQ(s["recallCoverageRate"], 0.5);
  EXPECT_EQ(s["agentsWithMemory"], 1);
}

TEST(RecallScore, MatchesTheWorkedExample) {
  AgentMemory m;
  m.task_category = "视频与分镜制作";
  m.contribution_score = 0.9;
  auto r = score_memory_for_recall(m, std::string("视频与分镜制作"), std::nullopt);
  EXPECT_NEAR(r.score, 2 * 1.0 + 1.5 * 0.5 + 1.5 * 0.9, 1e-12);
  EXPECT_NEAR(r.score, 4.1, 1e-12);

  m.content = "deploy the Video pipeline";
  m.task_category = "ops";
  m.recall_count = 3;
  m.key_steps = {{"check logs", "grep", 0.5, ""}};
  auto q = score_memory_for_recall(m, std::string("video"), std::string("deploy  grep missing"));
  EXPECT_EQ(q.category, 0.4);
  EXPECT_NEAR(q.query, 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(q.score, 2 * 0.4 + 1.5 * (2.0 / 3.0) + 1.5 * 0.9 + 0.15 * std::log(4.0), 1e-12);
}

}  // namespace
}  // namespace vq::agent_memory
