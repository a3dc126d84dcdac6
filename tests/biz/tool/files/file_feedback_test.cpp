#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "common/fs/file_lock.hpp"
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

// One list's work never holds up another list's: while a call on one workspace's list waits for
// that list (its lock held here, as a long read-change-write of a large list holds it), a call
// on another workspace's list goes through.
TEST_F(FeedbackTest, AListHeldHoldsUpNoOtherList) {
  test::ScratchDir other_scratch;
  const fs::path other = fs::canonical(other_scratch.path());
  std::optional<FileLock> held(std::in_place, ws / "memory" / "capability_proposals.json");

  // A proposal on the held list, waiting for it once it has made the list's folder.
  std::atomic<pid_t> waiting_thread{0};
  auto waiting = std::async(std::launch::async, [&] {
    waiting_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    return run(kPropose, proposal());
  });
  const auto asleep = [&] {
    std::ifstream stat("/proc/self/task/" + std::to_string(waiting_thread.load()) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'S';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(waiting_thread.load() != 0 && exists("memory") && asleep()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(asleep()) << "the proposal never came to wait for its list";

  // Feedback on the other workspace's list meanwhile.
  auto meanwhile = std::async(std::launch::async, [&] {
    return dispatch_file_job({kFeedback, {other, {}, std::nullopt}, json{{"title", "t"}, {"problem", "p"}}});
  });
  const bool finished = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.reset();
  EXPECT_TRUE(finished) << "feedback on another workspace waited for a list it does not write";
  EXPECT_TRUE(meanwhile.get().ok);
  EXPECT_TRUE(waiting.get().ok);
  EXPECT_EQ(json::parse(test::read_text(other / "memory" / "capability_proposals.json")).size(), 1u);
  EXPECT_EQ(workspace_list().size(), 1u);
  EXPECT_EQ(shared_list().size(), 2u);
}

}  // namespace
}  // namespace vq::tool::files
