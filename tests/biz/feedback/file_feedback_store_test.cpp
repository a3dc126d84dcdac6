#include "biz/feedback/file_feedback_store.hpp"

#include <gtest/gtest.h>

#include "common/log/capture.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::feedback {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json read_json(const fs::path& p) { return json::parse(test::read_text(p)); }

std::string failure_of(const std::function<void()>& fn, unsigned* status = nullptr) {
  try {
    fn();
  } catch (const ToolFeedbackError& e) {
    if (status) *status = e.status();
    return e.what();
  }
  return "<no error>";
}

TEST(FeedbackList, CoreFileValidationOrderAndLimit) {
  test::ScratchDir d;
  FileFeedbackService service(d.path());
  EXPECT_EQ(service.list_tool_feedback(50), json({{"items", json::array()}, {"skippedMalformed", 0}, {"total", 0}}));

  const fs::path core = d.path() / "core" / "capability_proposals.json";
  const std::pair<std::string, std::string> broken[] = {
      {"  \n", "[INVALID_ARGUMENT] failed to parse " + core.string() + ": empty file"},
      {"{", "[INVALID_ARGUMENT] failed to parse " + core.string() + ": "},
      {"{}", "[INVALID_ARGUMENT] " + core.string() + " is not a feedback array"},
  };
  for (const auto& [text, message] : broken) {
    test::write_text(core, text);
    unsigned status = 0;
    EXPECT_EQ(failure_of([&] { service.list_tool_feedback(50); }, &status).rfind(message, 0), 0u) << text;
    EXPECT_EQ(status, 500u);
  }

  test::write_text(core, json::array({{{"feedbackId", "A"}, {"createdAtUnixMs", 3}, {"resolvedAtUnixMs", "x"}},
                                      {{"feedbackId", "B"}, {"createdAtUnixMs", 1}},
                                      {{"feedbackId", "C"}, {"createdAtUnixMs", 3}, {"title", "T"}, {"toolName", "t"}, {"problem", "P"}},
                                      {{"title", "no time"}},
                                      {{"createdAtUnixMs", "3"}},
                                      {{"createdAtUnixMs", 9}, {"title", 5}}})
                             .dump());
  const json two = service.list_tool_feedback(2);
  EXPECT_EQ(two["total"], 3);
  EXPECT_EQ(two["skippedMalformed"], 3);
  ASSERT_EQ(two["items"].size(), 2u);
  EXPECT_EQ(two["items"][0], json({{"createdAtUnixMs", 3}, {"feedbackId", "A"}}));
  EXPECT_EQ(two["items"][1], json({{"createdAtUnixMs", 3}, {"feedbackId", "C"}, {"summary", "T"}, {"tool", "t"}, {"error", "P"}}));
}

TEST(FeedbackResolve, EffectiveIds) {
  const json entries = json::array({{{"feedbackId", " fb-1 "}},
                                    json::object(),
                                    {{"proposalId", "p-7"}},
                                    {{"feedbackId", "legacy-3"}},
                                    json::object(),
                                    {{"proposal_id", "  "}, {"feedbackId", ""}}});
  EXPECT_EQ(effective_feedback_ids(entries),
            std::vector<std::string>({"fb-1", "legacy-1", "p-7", "legacy-3", "legacy-4", "legacy-5"}));
  // A taken legacy id moves the element to the next free suffix.
  const json clash = json::array({json::object(), {{"feedbackId", "legacy-0"}}});
  EXPECT_EQ(effective_feedback_ids(clash), std::vector<std::string>({"legacy-0-1", "legacy-0"}));
}

TEST(FeedbackResolve, EveryStoreFileThenTheAnalyticsSnapshot) {
  test::ScratchDir d;
  const fs::path core = d.path() / "core" / "capability_proposals.json";
  const fs::path agent = d.path() / "agents" / "agt_a" / "memory" / "capability_proposals.json";
  test::write_text(core, json::array({{{"feedbackId", "fb-1"}, {"keep", 1}}, json::object()}).dump());
  test::write_text(agent, json::array({{{"proposalId", "fb-1"}}}).dump());
  int resolutions = 0;
  FileFeedbackService service(
      d.path(), [] { return std::vector<json>{{{"feedbackId", "an-1"}, {"toolName", "web"}, {"created_at_unix_ms", 9}}}; },
      [&] { ++resolutions; });

  log::ScopedCapture logs;
  const json receipt = service.resolve_feedback(" fb-1 ", " done ");
  EXPECT_EQ(receipt["feedbackId"], "fb-1");
  EXPECT_EQ(receipt["status"], "resolved");
  const std::string line = "UsageAnalytics|resolve_feedback|FEEDBACK_RESOLVED|feedbackId=fb-1|resolvedAtUnixMs=" +
                           std::to_string(receipt["resolvedAtUnixMs"].get<std::int64_t>());
  const auto resolved = logs.find(line);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].level, log::Level::info);
  EXPECT_EQ(resolved[0].target, "velquined_biz::usage_analytics::feedback");
  EXPECT_TRUE(resolved[0].fields.empty());
  const json core_after = read_json(core);
  EXPECT_EQ(core_after[0]["resolution"], "done");
  EXPECT_EQ(core_after[0]["keep"], 1);
  EXPECT_EQ(core_after[0]["resolvedAtUnixMs"], receipt["resolvedAtUnixMs"]);
  EXPECT_FALSE(core_after[1].contains("status"));
  EXPECT_EQ(read_json(agent)[0]["feedbackId"], "fb-1");

  service.resolve_feedback("legacy-1", "second");
  EXPECT_EQ(read_json(core)[1]["feedbackId"], "legacy-1");

  service.resolve_feedback("an-1", "from analytics");
  const json materialised = read_json(core).back();
  EXPECT_EQ(materialised["feedbackId"], "an-1");
  EXPECT_EQ(materialised["toolName"], "web");
  EXPECT_EQ(materialised["createdAtUnixMs"], 9);
  EXPECT_TRUE(materialised["problem"].is_null());
  EXPECT_EQ(read_json(core).size(), 3u);
  // Found in the core file from now on: not appended twice.
  service.resolve_feedback("an-1", "again");
  EXPECT_EQ(read_json(core).size(), 3u);

  unsigned status = 0;
  EXPECT_EQ(failure_of([&] { service.resolve_feedback("nope", "x"); }, &status), "[NOT_FOUND] feedback entry not found");
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(failure_of([&] { service.resolve_feedback("  ", "x"); }, &status), "[INVALID_ARGUMENT] feedbackId must not be empty");
  EXPECT_EQ(failure_of([&] { service.resolve_feedback("fb-1", " "); }, &status), "[INVALID_ARGUMENT] resolution must not be empty");
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(resolutions, 4);  // every resolution told the analytics side, no failure did
}

}  // namespace
}  // namespace vq::feedback
