// Compaction statistics of the usage dashboard: the figures of a record list, the window
// filter, and the cached list in front of the session store.
#include "biz/usage_analytics/compaction_stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

#include "support/error_of.hpp"
#include "support/scoped_install.hpp"

namespace vq::analytics {
namespace {

using nlohmann::json;
using session::CompactionRecord;

CompactionRecord record(std::string id, std::int64_t created, std::string strategy = "soft", std::uint64_t before = 100,
                        std::uint64_t after = 40, std::uint64_t duration = 1) {
  CompactionRecord r;
  r.id = std::move(id);
  r.session_id = "ses-1";
  r.trigger_kind = "manual";
  r.strategy_used = std::move(strategy);
  r.before_tokens = before;
  r.after_tokens = after;
  r.duration_ms = duration;
  r.created_at_unix_ms = created;
  return r;
}

std::vector<std::string> recent_ids(const json& stats) {
  std::vector<std::string> ids;
  for (const auto& r : stats.at("recent")) ids.push_back(r.at("compactionId"));
  return ids;
}

TEST(CompactionStats, FiguresOfARecordList) {
  EXPECT_EQ(compute_compaction_stats({}), json::parse(R"({"avgDurationMs":0,"byStrategy":[],"compactionCount":0,
    "recent":[],"recentCompactions":[],"savedTokensTotal":0,"totalCompactions":0,"totalSavedTokens":0})"));

  // Equal times: newest id first; growth counts as nothing saved; strategies in byte order.
  const json s = compute_compaction_stats(
      {record("a", 5, "soft", 100, 40, 1), record("c", 5, "Snap", 100, 150, 1), record("b", 5, "soft", 10, 0, 2)});
  EXPECT_EQ(recent_ids(s), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(s.at("totalSavedTokens"), 70);
  EXPECT_EQ(s.at("savedTokensTotal"), 70);
  EXPECT_EQ(s.at("avgDurationMs"), 1);
  EXPECT_EQ(s.at("byStrategy"), json::parse(R"([{"strategy":"Snap","count":1,"savedTokens":0},
                                               {"strategy":"soft","count":2,"savedTokens":70}])"));
  EXPECT_EQ(s.at("recent").at(0).at("savedTokens"), 0);
  EXPECT_EQ(s.at("recentCompactions").at(0).at("id"), "c");

  std::vector<CompactionRecord> many;
  for (int i = 0; i < 25; ++i) many.push_back(record("r" + std::to_string(100 + i), i));
  const json m = compute_compaction_stats(many);
  EXPECT_EQ(m.at("totalCompactions"), 25);
  EXPECT_EQ(m.at("totalSavedTokens"), 25 * 60);
  ASSERT_EQ(m.at("recent").size(), 20u);
  EXPECT_EQ(m.at("recentCompactions").size(), 20u);
  EXPECT_EQ(m.at("recent").at(0).at("compactionId"), "r124");
  EXPECT_EQ(m.at("recent").at(19).at("compactionId"), "r105");
}

TEST(CompactionStats, TheCachedListAndTheQueryWindow) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  test::ScopedInstall source(install_compaction_record_source, [calls](std::size_t limit) {
    ++*calls;
    std::vector<CompactionRecord> out;
    for (std::int64_t t : {20, 10, 5, 0})
      if (out.size() < limit) out.push_back(record("c" + std::to_string(t), t));
    return out;
  });
  EXPECT_EQ(load_compaction_records(3).size(), 3u);
  EXPECT_EQ(load_compaction_records(2).size(), 2u);  // a prefix of the cached list
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(load_compaction_records(4).size(), 4u);  // more than was loaded: read again
  EXPECT_EQ(*calls, 2);
  mark_compaction_cache_invalidated();
  (void)load_compaction_records(1);
  EXPECT_EQ(*calls, 3);

  provider::UsageQuery everything;
  EXPECT_EQ(compute_compaction_stats_for_window(everything).at("totalCompactions"), 4);
  provider::UsageQuery window;
  window.from_unix_ms = 5;
  window.to_unix_ms = 10;
  EXPECT_EQ(recent_ids(compute_compaction_stats_for_window(window)), (std::vector<std::string>{"c10", "c5"}));

  // A source that fails reads as no records; no source at all is told, not answered empty.
  source.replace([](std::size_t) -> std::vector<CompactionRecord> { throw std::runtime_error("disk gone"); });
  EXPECT_TRUE(load_compaction_records(10).empty());
  source.replace(nullptr);
  for (const auto& read : std::vector<std::function<void()>>{[] { (void)load_compaction_records(10); },
                                                             [] { (void)compaction_records_cached(); },
                                                             [] { (void)compute_compaction_stats_for_window({}); }})
    EXPECT_EQ(test::error_of(read), "[UNAVAILABLE] compaction record source not configured");
}

}  // namespace
}  // namespace vq::analytics
