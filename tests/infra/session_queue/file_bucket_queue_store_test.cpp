// The queue of a process without a queue database, kept in chat_queues.json.
#include "infra/session_queue/file_bucket_queue_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "content:status:position" of the active items, in state order.
std::string layout_of(const SessionQueueState& s) {
  std::string out;
  for (const auto& i : s.items) {
    if (!out.empty()) out += ' ';
    out += i.content + ":" + i.status + ":" + std::to_string(i.position);
  }
  return out;
}

QueueEnqueueRequest input(std::string content) {
  QueueEnqueueRequest r;
  r.project_id = "p";
  r.session_id = "s";
  r.content = std::move(content);
  return r;
}

class FileBucketQueueStoreTest : public ::testing::Test {
 protected:
  // A store as a new process opens it: nothing shared with the earlier one but the file.
  FileBucketQueueStore reopen() const { return FileBucketQueueStore(std::make_shared<ChatQueueFileStore>(path)); }

  test::ScratchDir dir;
  fs::path path = dir / "core" / "chat_queues.json";
};

TEST_F(FileBucketQueueStoreTest, QueuesSurviveARestart) {
  std::string a_id;
  {
    const FileBucketQueueStore store = reopen();
    QueueEnqueueRequest a = input("a");
    a.attachment_ids = {"att_1"};
    a.file_references = {json{{"path", "/tmp/x"}}};
    a.source_steer_id = "steer-1";
    a_id = store.enqueue(a).item.queueItemId;
    EXPECT_TRUE(a_id.starts_with("item_")) << a_id;
    store.enqueue(input("b"));
    store.enqueue(input("c"));
    store.set_consumption_mode("p", "s", "merge");
    ASSERT_TRUE(store.reserve_next("p", "s", "r1"));
  }
  const FileBucketQueueStore store = reopen();
  const SessionQueueState s = store.get_queue("p", "s");
  EXPECT_EQ(layout_of(s), "a:delivering:0 b:pending:1 c:pending:2");
  EXPECT_EQ(s.consumptionMode, "merge");
  EXPECT_EQ(s.items[0].queueItemId, a_id);
  EXPECT_EQ(s.items[0].attachmentIds, std::vector<std::string>{"att_1"});
  EXPECT_EQ(s.items[0].fileReferences, (std::vector<json>{json{{"path", "/tmp/x"}}}));
  EXPECT_EQ(s.items[0].sourceSteerId, std::optional<std::string>("steer-1"));
  EXPECT_EQ(s.items[0].reservedRequestId, std::optional<std::string>("r1"));
  EXPECT_TRUE(store.has_pending("s"));
  // The key of a bucket names its project and session.
  EXPECT_NE(read_text(path).find("\"p::s\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "core" / "chat_queues.json.tmp"));
}

TEST_F(FileBucketQueueStoreTest, ChangesKeepEveryItemAndReportTheActiveOnes) {
  const FileBucketQueueStore store = reopen();
  std::vector<std::string> ids;
  for (const char* c : {"a", "b", "c"}) ids.push_back(store.enqueue(input(c)).item.queueItemId);
  EXPECT_EQ(layout_of(store.reorder("p", "s", {ids[2]})), "c:pending:0 a:pending:1 b:pending:2");
  EXPECT_EQ(store.cancel_item("p", "s", ids[0]).item.status, "canceled");
  EXPECT_EQ(store.edit_item("p", "s", ids[1], "B").item.revision, 2u);
  EXPECT_EQ(layout_of(reopen().get_queue("p", "s")), "c:pending:0 B:pending:2");
  // The cancelled item stays in the file.
  EXPECT_NE(read_text(path).find("\"canceled\""), std::string::npos);
  EXPECT_EQ(test::any_error_of([&] { store.edit_item("p", "other", ids[1], "x"); }), "Queue not found for p / other");
  EXPECT_EQ(test::any_error_of([&] { store.cancel_item("p", "s", "item_nope"); }), "Queue item 'item_nope' not found");
  // A queue without a bucket: default state, nothing reserved, nothing written.
  const auto before = read_text(path);
  EXPECT_EQ(store.reorder("p", "none", {}).consumptionMode, "one_by_one");
  EXPECT_FALSE(store.reserve_next("p", "none", "r"));
  EXPECT_EQ(read_text(path), before);
}

TEST_F(FileBucketQueueStoreTest, ACorruptFileIsNeverOverwritten) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{not json";
  const FileBucketQueueStore store = reopen();
  EXPECT_EQ(store.get_queue("p", "s").items.size(), 0u);
  EXPECT_EQ(test::any_error_of([&] { store.enqueue(input("a")); }),
            "[INTERNAL] chat queues file is corrupt: " + path.string());
  EXPECT_EQ(read_text(path), "{not json");
}

}  // namespace
}  // namespace vq::session
