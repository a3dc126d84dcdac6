#include <cstdlib>

#include "support/file_job_fixture.hpp"

namespace vq::tool::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPropose = "@velquine.core:capability.propose";
constexpr const char* kFeedback = "@velquine.core:feedback";

class FeedbackTest : public test::FileJobTest {
 protected:
  void SetUp() override {
    test::FileJobTest::SetUp();
    ::setenv("VELQUINE_DATA_DIR", outside.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELQUINE_DATA_DIR"); }

  fs::path shared_file() const { return outside / "core" / "capability_proposals.json"; }
  json workspace_list() { return json::parse(text("memory/capability_proposals.json")); }
  json shared_list() { return json::parse(test::read_text(shared_file())); }
};

json proposal(json extra = json::object()) {
  json args{{"capability_id", " content.audit "},
            {"category", "tool"},
            {"title", "Audit"},
            {"problem", "No way to audit"},
            {"proposed_contract", "audit(path) -> report"}};
  args.update(extra);
  return args;
}

TEST_F(FeedbackTest, ProposalsAreKeptInBothLists) {
  const json first = success(kPropose, proposal());
  const std::string id = first["proposal_id"];
  EXPECT_EQ(id.size(), 17u);
  EXPECT_TRUE(id.starts_with("prop_"));
  EXPECT_EQ(first, (json{{"proposal_id", id},
                         {"capability_id", "content.audit"},
                         {"category", "tool"},
                         {"title", "Audit"},
                         {"problem", "No way to audit"},
                         {"proposed_contract", "audit(path) -> report"},
                         {"priority", "medium"},
                         {"status", "proposed_for_velquine_iteration"},
                         {"path", "memory/capability_proposals.json"},
                         {"globalSynced", true}}));
  const json second = success(kPropose, proposal({{"priority", " urgent "}, {"category", "other"}}));
  EXPECT_EQ(second["priority"], " urgent ");
  EXPECT_NE(second["proposal_id"], id);
  for (const json& list : {workspace_list(), shared_list()}) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["proposal_id"], id);
    EXPECT_GT(list[0]["created_at_unix_ms"].get<std::int64_t>(), 0);
    EXPECT_EQ(list[1]["priority"], " urgent ");
  }
  // Pretty-printed with two spaces and no final newline.
  const std::string raw = text("memory/capability_proposals.json");
  EXPECT_TRUE(raw.starts_with("[\n  {\n    \"capability_id\""));
  EXPECT_FALSE(raw.ends_with("\n"));
}

TEST_F(FeedbackTest, ProposalRefusalsAndAnUnreadableSharedList) {
  for (const char* key : {"capability_id", "category", "title", "problem", "proposed_contract"}) {
    EXPECT_EQ(failure(kPropose, proposal({{key, "   "}})),
              "Error: Missing required parameter '" + std::string(key) + "'.");
  }
  EXPECT_FALSE(exists("memory"));
  test::write_text(shared_file(), "{\"not\": \"a list\"}");
  EXPECT_EQ(success(kPropose, proposal())["globalSynced"], false);
  EXPECT_EQ(test::read_text(shared_file()), "{\"not\": \"a list\"}");
  EXPECT_EQ(workspace_list().size(), 1u);
  // A workspace list that is not a list is refused rather than overwritten.
  put("memory/capability_proposals.json", "oops");
  EXPECT_TRUE(failure(kPropose, proposal()).starts_with("Error: failed to update memory/capability_proposals.json: "));
  EXPECT_EQ(text("memory/capability_proposals.json"), "oops");
}

TEST_F(FeedbackTest, FeedbackRecords) {
  const json out = success(kFeedback, {{"title", "  slow grep "}, {"problem", "takes long"}});
  const std::string id = out["feedbackId"];
  EXPECT_TRUE(id.starts_with("feedback_"));
  EXPECT_EQ(id.size(), 9u + 32u);
  EXPECT_EQ(out, (json{{"feedbackId", id}, {"toolName", ""}, {"title", "  slow grep "}, {"status", "submitted_to_velquine_official"}}));
  for (const json& list : {workspace_list(), shared_list()}) {
    ASSERT_EQ(list.size(), 1u);
    json record = list[0];
    EXPECT_GE(record["createdAtUnixMs"].get<std::int64_t>(), 0);
    record.erase("createdAtUnixMs");
    EXPECT_EQ(record, (json{{"feedbackId", id},
                            {"toolName", ""},
                            {"title", "  slow grep "},
                            {"problem", "takes long"},
                            {"suggestion", ""},
                            {"category", "tool_feedback"},
                            {"status", "submitted_to_velquine_official"}}));
  }
  EXPECT_EQ(failure(kFeedback, {{"title", " "}, {"problem", "p"}}), "Missing required parameter 'title'.");
  EXPECT_EQ(failure(kFeedback, {{"title", "t"}}), "Missing required parameter 'problem'.");
}

TEST_F(FeedbackTest, FeedbackStopsAtAnUnreadableSharedList) {
  test::write_text(shared_file(), "{}");
  const ToolOutput out = run(kFeedback, {{"title", "t"}, {"problem", "p"}, {"toolName", "grep"}});
  ASSERT_FALSE(out.ok);
  EXPECT_TRUE(out.message->starts_with("Feedback submission failed: ")) << *out.message;
  EXPECT_EQ(out.value.size(), 1u);
  EXPECT_EQ(out.value["feedbackId"].get<std::string>().size(), 41u);
  EXPECT_EQ(test::read_text(shared_file()), "{}");
  // The workspace list was written before the stop and keeps the record.
  EXPECT_EQ(workspace_list()[0]["toolName"], "grep");
}

TEST_F(FeedbackTest, AListReachedTwiceKeepsOneRecord) {
  // The shared list is the workspace's own list file, reached through a link.
  fs::create_directories(ws / "memory");
  ::setenv("VELQUINE_DATA_DIR", (ws / "memory" / "..").c_str(), 1);
  fs::create_directory_symlink(ws / "memory", ws / "core");
  const json out = success(kFeedback, {{"title", "t"}, {"problem", "p"}});
  EXPECT_EQ(workspace_list().size(), 1u);
  EXPECT_EQ(workspace_list()[0]["feedbackId"], out["feedbackId"]);
}

}  // namespace
}  // namespace vq::tool::files
