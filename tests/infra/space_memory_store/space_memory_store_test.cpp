#include "infra/space_memory_store/space_memory_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vq::space_memory {
namespace {

SpaceMemoryItem item(std::string id, std::string title, std::string content, float confidence, std::int64_t at,
                     std::vector<std::string> tags = {}, std::string space = "s1") {
  return {std::move(id), std::move(space), SpaceMemoryCategory::semantic, std::move(title), std::move(content),
          std::move(tags), confidence, at, std::nullopt};
}

std::vector<std::string> ids(const std::vector<SpaceMemoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

TEST(SpaceMemoryTokens, WordsAndIdeographRuns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tokenize_for_search("Rust-lang a b_c x.y/zz"), V({"rust-lang", "b_c", "zz"}));
  EXPECT_EQ(tokenize_for_search("数据库"), V({"数", "据", "库", "数据", "据库", "数据库"}));
  EXPECT_EQ(tokenize_for_search("用SQL查"), V({"用", "sql", "查"}));
  EXPECT_EQ(tokenize_for_search("!! a ?"), V());
}

TEST(SpaceMemoryStore, UpsertListAndMoveBetweenSpaces) {
  auto store = open_space_memory_store();
  store->upsert_space_memory(item("m1", "old", "x", 0.5f, 1));
  auto newer = item("m2", "new", "y", 0.5f, 2);
  newer.category = SpaceMemoryCategory::procedural;
  newer.source_project_id = "agt_a";
  store->upsert_space_memory(newer);
  EXPECT_EQ(ids(store->list_space_memories("s1", std::nullopt)), std::vector<std::string>({"m2", "m1"}));
  const auto procedural = store->list_space_memories("s1", SpaceMemoryCategory::procedural);
  ASSERT_EQ(procedural.size(), 1u);
  EXPECT_EQ(procedural[0], newer);

  store->upsert_space_memory(item("m1", "moved", "x", 0.5f, 3, {"t"}, "s2"));
  EXPECT_EQ(ids(store->list_space_memories("s1", std::nullopt)), std::vector<std::string>({"m2"}));
  EXPECT_EQ(store->list_space_memories("s2", std::nullopt)[0].tags, std::vector<std::string>({"t"}));
}

TEST(SpaceMemorySearch, RankingRules) {
  const std::vector<SpaceMemoryItem> items = {
      item("content", "notes", "deploy with docker compose", 1.0f, 1),
      item("tagged", "misc", "nothing here", 1.0f, 2, {"docker"}),
      item("title", "Docker deploy", "steps", 1.0f, 3),
      item("other", "cooking", "pasta", 1.0f, 4),
  };
  const auto ranked = ids(rank_space_memories(items, "docker deploy", 10));
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked.front(), "title");
  EXPECT_EQ(std::find(ranked.begin(), ranked.end(), "other"), ranked.end()) << "no match, not returned";

  EXPECT_TRUE(rank_space_memories(items, "docker", 0).empty());
  EXPECT_TRUE(rank_space_memories({}, "docker", 5).empty());
  // No token: by confidence, then newest first, cut to the limit.
  std::vector<SpaceMemoryItem> by_confidence = {item("a", "", "", 0.2f, 1), item("b", "", "", 0.9f, 1),
                                                item("c", "", "", 0.2f, 5)};
  EXPECT_EQ(ids(rank_space_memories(by_confidence, "a !", 2)), std::vector<std::string>({"b", "c"}));
  // Equal scores: newest first; confidence is clamped (2.0 weighs as 1.0, -1.0 as 0.0).
  std::vector<SpaceMemoryItem> ties = {item("old", "kiwi", "", 2.0f, 1), item("new", "kiwi", "", 1.0f, 2),
                                       item("low", "kiwi", "", -1.0f, 3)};
  EXPECT_EQ(ids(rank_space_memories(ties, "kiwi", 5)), std::vector<std::string>({"new", "old", "low"}));
  // The whole phrase in a title counts even when its tokens match nothing.
  std::vector<SpaceMemoryItem> phrase = {item("p", "the quick-fox", "", 1.0f, 1), item("q", "slow dog", "", 1.0f, 2)};
  EXPECT_EQ(ids(rank_space_memories(phrase, "k-f", 5)), std::vector<std::string>({"p"}));
}

}  // namespace
}  // namespace vq::space_memory
