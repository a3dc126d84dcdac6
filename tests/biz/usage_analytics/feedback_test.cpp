// Tool feedback: proposals read from the data directory, recorded feedback calls, and the merged
// list the dashboard shows.
#include "biz/usage_analytics/feedback.hpp"

#include "infra/analytics_store/analytics_store.hpp"
#include "infra/sqlite/pool.hpp"
#include "support/scoped_install.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace vq::analytics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

AnalyticsToolCallRecord tool_call(std::string id, std::string tool, json args, bool success = true,
                                  std::int64_t at = 1000) {
  AnalyticsToolCallRecord r;
  r.id = std::move(id);
  r.tool_name = std::move(tool);
  r.evidence = args.dump();
  r.success = success;
  r.timestamp_unix_ms = at;
  return r;
}

std::vector<AnalyticsCallRecord> calls_with(std::vector<AnalyticsToolCallRecord> tools) {
  AnalyticsCallRecord call;
  call.tools = std::move(tools);
  return {call};
}

TEST(ToolFeedback, EntriesOfRecordedFeedbackCalls) {
  const auto e = feedback_entry_from_tool_call(tool_call(
      "call-1", "@velquine.core:feedback", json{{"toolName", "file_read"}, {"title", "  "}, {"problem", "slow"}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (json{{"feedbackId", "call-1"},
                      {"toolName", "@velquine.core:file.read"},
                      {"title", "@velquine.core:feedback"},
                      {"problem", "slow"},
                      {"suggestion", ""},
                      {"category", "tool_feedback"},
                      {"status", "submitted_to_velquine_official"},
                      {"createdAtUnixMs", 1000},
                      {"resolution", ""}}));

  const auto failed = feedback_entry_from_tool_call(
      tool_call("c2", "capability.propose", json{{"proposed_contract", "return sizes"}}, false));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("suggestion"), "return sizes");
  EXPECT_EQ(failed->at("status"), "failed");
  EXPECT_FALSE(feedback_entry_from_tool_call(tool_call("c3", "@velquine.core:feedback_extra", json::object())));
  EXPECT_TRUE(feedback_entry_from_tool_call(tool_call("c4", "feedback", json("not an object"))));
}

TEST(ToolFeedback, ProposalsAreReadNormalisedAndMerged) {
  test::ScratchDir dir;
  test::write_text(
      dir / "core" / "capability_proposals.json",
      json::array(
          {
              json{{"proposal_id", "p1"},
                   {"capability_id", "@acme/pkg/run"},
                   {"title", "Bigger reads"},
                   {"status", "resolved"},
                   {"resolution", "done"},
                   {"created_at_unix_ms", 10}},
              json{{"title", "same key A"}, {"toolName", "x"}, {"createdAtUnixMs", 50}},
              json{{"title", "same key A"}, {"toolName", "x"}, {"createdAtUnixMs", 50}, {"problem", "filled later"}},
          })
          .dump());
  test::write_text(dir / "agents" / "agt_a" / "memory" / "capability_proposals.json",
                   json::array({json{{"proposalId", "p1"}, {"status", "proposed"}, {"createdAtUnixMs", 20}},
                                json{{"title", "no time"}}})
                       .dump());
  test::write_text(dir / "agents" / "agt_a" / "workspace" / "memory" / "capability_proposals.json", "{broken");

  const auto entries = load_feedback_entries(dir.path());
  ASSERT_EQ(entries->size(), 3u);
  const json& p1 = entries->at(0);
  EXPECT_EQ(p1.at("feedbackId"), "p1");
  EXPECT_EQ(p1.at("toolName"), "@acme.pkg:run");  // the slash-separated id in its canonical form
  EXPECT_EQ(p1.at("status"), "proposed");         // the later, unresolved version takes over in place
  EXPECT_EQ(p1.at("createdAtUnixMs"), 20);
  EXPECT_EQ(p1.at("sameTitleHistory"), true);
  EXPECT_EQ(p1.at("priority"), "medium");
  const json& merged = entries->at(1);  // two ids, same tool, title and time: one entry
  EXPECT_EQ(merged.at("feedbackId"), "legacy-1");
  EXPECT_EQ(merged.at("problem"), "filled later");
  const json& untimed = entries->at(2);
  EXPECT_GT(untimed.at("createdAtUnixMs").get<std::int64_t>(), 0);  // the file's time
  EXPECT_EQ(untimed.at("feedbackId"), "legacy-1-1");                // not the first file's legacy-1

  // An edited file is read again.
  test::write_text(dir / "core" / "capability_proposals.json", "[]");
  EXPECT_EQ(load_feedback_entries(dir.path())->size(), 2u);
}

TEST(ToolFeedback, TheListMergesCallsMarksSharedTitlesAndKeepsTheNewest) {
  FeedbackEntries proposals = {json{{"feedbackId", "p"},
                                    {"toolName", "@velquine.core:shell.run"},
                                    {"title", "Timeouts"},
                                    {"problem", "The @velquine.core:shell.run call hangs!"},
                                    {"createdAtUnixMs", 1'000}}};
  const auto near =
      tool_call("near", "@velquine.core:feedback",
                json{{"toolName", "shell.run"}, {"title", "Timeouts"}, {"problem", "the shell.run call hangs"}}, true,
                1'000 + 3'600'000);
  const auto far =
      tool_call("far", "@velquine.core:feedback",
                json{{"toolName", "shell.run"}, {"title", "Timeouts"}, {"problem", "the shell.run call hangs"}}, true,
                1'000 + 3'600'001);
  FeedbackEntries list = build_feedback_list(proposals, calls_with({near}));
  ASSERT_EQ(list.size(), 1u);  // same content within an hour: merged into the proposal
  list = build_feedback_list(proposals, calls_with({far}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("feedbackId"), "far");  // newest first
  EXPECT_EQ(list[0].at("sameTitleHistory"), true);
  EXPECT_EQ(list[1].at("sameTitleHistory"), true);

  std::vector<AnalyticsToolCallRecord> many;
  for (int i = 0; i < 250; ++i)
    many.push_back(
        tool_call("f" + std::to_string(i), "feedback", json{{"title", "t" + std::to_string(i)}}, true, i + 1));
  list = build_feedback_list({json{{"feedbackId", "untimed"}, {"title", "u"}}}, calls_with(many));
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().at("feedbackId"), "f249");
  EXPECT_EQ(list.back().at("feedbackId"), "f50");
}

// The snapshot a feedback resolution searches: proposals and recorded feedback calls; and the
// cache it clears afterwards.
TEST(ToolFeedback, SnapshotOfProposalsAndRecordedCallsAndItsCacheCleared) {
  test::ScratchDir dir;
  const fs::path core = dir.path() / "core" / "capability_proposals.json";
  test::write_text(core, json::array({{{"feedbackId", "fb-a"}, {"createdAtUnixMs", 5}}}).dump());
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : collect_feedback_snapshot(dir.path())) out.push_back(e["feedbackId"]);
    return out;
  };
  test::ScopedInstall no_store(install_analytics_store, nullptr);
  EXPECT_EQ(ids(), std::vector<std::string>{"fb-a"});  // no analytics store: the proposals alone

  {
    test::ScopedInstall store(install_analytics_store, std::make_shared<AnalyticsStore>());
    AnalyticsCallRecord call =
        calls_with({tool_call("call-9", "@velquine.core:feedback", json{{"title", "t"}}, true, 20)})[0];
    call.id = "req-1";
    call.timestamp_unix_ms = 20;
    analytics_store_handle()->record_analytics_call(dir.path(), call);
    EXPECT_EQ(ids(), (std::vector<std::string>{"call-9", "fb-a"}));
  }
  forget_analytics_path(dir.path());
  sqlite::invalidate_sqlite_path(analytics_db_path(dir.path()).string());

  // A rewrite that keeps the file's size and time is not noticed by the proposal cache...
  struct stat before {};
  ASSERT_EQ(::stat(core.c_str(), &before), 0);
  test::write_text(core, json::array({{{"feedbackId", "fb-b"}, {"createdAtUnixMs", 5}}}).dump());
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, core.c_str(), times, 0), 0);
  EXPECT_EQ(ids(), std::vector<std::string>{"fb-a"});
  // ...until a resolution clears it.
  clear_feedback_caches();
  EXPECT_EQ(ids(), std::vector<std::string>{"fb-b"});
}

// Each proposal list is read as the lists' own reader reads it (biz/feedback/feedback_list_file):
// a list past 64 MiB (a real one padded with blanks, so that it would list if it were read), a
// list that is a link and one that is a FIFO are skipped as unreadable, and the list beside them
// is listed. An agent's tools can write its workspace's list at will.
TEST(ToolFeedback, AListPastItsBoundALinkOrAFifoIsSkippedAndTheOneBesideListed) {
  test::ScratchDir dir;
  const auto list_of = [](const std::string& id) {
    return json::array({json{{"feedbackId", id}, {"title", id}, {"createdAtUnixMs", 5}}}).dump();
  };
  test::write_text(dir / "core" / "capability_proposals.json", list_of("small"));
  const fs::path big = dir / "agents" / "agt_big" / "workspace" / "memory" / "capability_proposals.json";
  test::write_text(big, list_of("big"));
  {
    std::ofstream out(big, std::ios::binary | std::ios::app);
    const std::string blanks(std::size_t{1} << 20, ' ');
    for (int n = 0; n < 64; ++n) out.write(blanks.data(), static_cast<std::streamsize>(blanks.size()));
  }
  test::write_text(dir / "elsewhere.json", list_of("through-a-link"));
  fs::create_directories(dir / "agents" / "agt_link" / "memory");
  fs::create_symlink(dir / "elsewhere.json", dir / "agents" / "agt_link" / "memory" / "capability_proposals.json");
  fs::create_directories(dir / "agents" / "agt_fifo" / "memory");
  ASSERT_EQ(::mkfifo((dir / "agents" / "agt_fifo" / "memory" / "capability_proposals.json").c_str(), 0600), 0);

  const auto entries = load_feedback_entries(dir.path());
  std::vector<std::string> ids;
  for (const json& e : *entries) ids.push_back(e.value("feedbackId", ""));
  EXPECT_EQ(ids, std::vector<std::string>{"small"});
}

}  // namespace
}  // namespace vq::analytics
