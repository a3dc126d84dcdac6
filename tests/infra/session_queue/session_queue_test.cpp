#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "domain/fs/layout.hpp"
#include "infra/session_queue/chat_queue_file_store.hpp"
#include "infra/session_queue/file_bucket_queue_store.hpp"
#include "infra/session_queue/session_queue.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::session {
namespace {

using vq::test::any_error_of;

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// "id:status:position" of the active items, in snapshot order.
std::string layout_of(const SessionQueueState& s) {
  std::string out;
  for (const auto& i : s.items) {
    if (!out.empty()) out += ' ';
    out += i.content + ":" + i.status + ":" + std::to_string(i.position);
  }
  return out;
}

class SessionQueueTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  SessionDbLocation location{dir.path().string(), std::nullopt};
  SqliteSessionQueue queue{location};
  const std::string project = "agt_p";
  const std::string sid = "ses-q";

  ChatQueueItem add(const std::string& content, bool first = false, bool degraded = false) {
    QueueEnqueueRequest r;
    r.session_id = sid;
    r.project_id = project;
    r.content = content;
    r.insert_first = first;
    r.degraded_from_steer = degraded;
    return queue.enqueue(r).item;
  }
  std::string db() const { return agent_session_db_path(location.data_dir, project); }
  void sql(const std::string& statement) { open_session_db_connection(db())->exec(statement); }
};

TEST_F(SessionQueueTest, EnqueueStoresTheItemInItsProjectsDatabase) {
  QueueEnqueueRequest r;
  r.session_id = sid;
  r.project_id = project;
  r.content = "  hello  ";
  r.attachment_ids = {"att_1"};
  r.file_references = {nlohmann::json{{"path", "a.txt"}}};
  r.source_steer_id = "st_1";
  r.model_target = ModelSelection{std::nullopt, std::string("prov"), std::string("model"), std::nullopt};
  auto [item, snap] = queue.enqueue(r);
  EXPECT_TRUE(std::regex_match(item.queueItemId, std::regex("q_[0-9a-f]{12}"))) << item.queueItemId;
  EXPECT_EQ(item.content, "hello");
  EXPECT_EQ(item.status, "pending");
  EXPECT_EQ(item.position, 1u);
  EXPECT_EQ(item.revision, 0u);
  EXPECT_EQ(item.attachmentIds, std::vector<std::string>{"att_1"});
  EXPECT_EQ(item.fileReferences, r.file_references);
  EXPECT_EQ(item.sourceSteerId, "st_1");
  EXPECT_EQ(item.modelTarget, r.model_target);
  EXPECT_EQ(snap.projectId, project);
  EXPECT_EQ(snap.consumptionMode, "one_by_one");
  EXPECT_EQ(snap.nextPosition, 2u);
  EXPECT_EQ(snap.items, std::vector{item});
  EXPECT_TRUE(fs::exists(db()));
  EXPECT_TRUE(queue.has_pending(sid));
}

TEST_F(SessionQueueTest, EnqueueValidation) {
  struct Case {
    const char* name;
    std::string session;
    std::string content;
    std::vector<std::string> attachments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank content", sid, "  \n ", {}, "[INVALID_ARGUMENT] content or attachment is required"},
      {"blank session", "  ", "x", {}, "[INVALID_ARGUMENT] sessionId is required"},
      {"attachment only", sid, "   ", {"att_1"}, "<no error>"},
  };
  for (const auto& c : cases) {
    QueueEnqueueRequest r;
    r.session_id = c.session;
    r.project_id = project;
    r.content = c.content;
    r.attachment_ids = c.attachments;
    EXPECT_EQ(any_error_of([&] { queue.enqueue(r); }), c.error) << c.name;
  }
  EXPECT_EQ(queue.get_queue(project, sid).items.at(0).content, "");
}

TEST_F(SessionQueueTest, TwentyActiveItemsAtMostExceptDegradedSteers) {
  for (int i = 0; i < 20; ++i) add("m" + std::to_string(i));
  EXPECT_EQ(any_error_of([&] { add("one more"); }), "[FAILED_PRECONDITION] queue full: maximum 20 active items reached");
  auto degraded = add("steer", false, true);
  EXPECT_EQ(degraded.position, 21u);
  EXPECT_TRUE(degraded.degradedFromSteer);
  // Cancelled items no longer count.
  auto q = queue.get_queue(project, sid);
  queue.cancel_item(project, sid, q.items[0].queueItemId);
  queue.cancel_item(project, sid, q.items[1].queueItemId);
  EXPECT_EQ(add("fits again").position, 20u);
}

TEST_F(SessionQueueTest, InsertFirstGoesBeforeThePendingItems) {
  add("a");
  queue.reserve_next(project, sid, "req-1");  // a is delivering
  EXPECT_EQ(add("b", true).position, 2u) << "no pending item: last";
  add("c");
  add("d");
  auto e = add("e", true);
  EXPECT_EQ(e.position, 2u);
  EXPECT_EQ(layout_of(queue.get_queue(project, sid)), "a:delivering:1 e:pending:2 b:pending:3 c:pending:4 d:pending:5");
}

TEST_F(SessionQueueTest, EditAndCancelOnlyPendingItems) {
  auto a = add("a");
  auto b = add("b");
  auto edited = queue.edit_item(project, sid, a.queueItemId, " A2 ");
  EXPECT_EQ(edited.item.content, "A2");
  EXPECT_EQ(edited.item.revision, 1u);

  auto cancelled = queue.cancel_item(project, sid, a.queueItemId);
  EXPECT_EQ(cancelled.item.status, "cancelled");
  EXPECT_EQ(cancelled.item.revision, 2u);
  EXPECT_EQ(layout_of(cancelled.snapshot), "b:pending:1");

  queue.reserve_next(project, sid, "req");
  struct Case {
    const char* name;
    std::function<void()> op;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"edit missing", [&] { queue.edit_item(project, sid, "q_nope", "x"); }, "[NOT_FOUND] queue item 'q_nope' not found"},
      {"cancel missing", [&] { queue.cancel_item(project, sid, "q_nope"); },
       "[NOT_FOUND] queue item 'q_nope' not found"},
      {"edit blank", [&] { queue.edit_item(project, sid, b.queueItemId, "  "); }, "[INVALID_ARGUMENT] content is required"},
      {"edit cancelled", [&] { queue.edit_item(project, sid, a.queueItemId, "x"); },
       "[FAILED_PRECONDITION] cannot edit queue item in status 'cancelled'"},
      {"cancel delivering", [&] { queue.cancel_item(project, sid, b.queueItemId); },
       "[FAILED_PRECONDITION] cannot cancel queue item in status 'delivering'"},
  };
  for (const auto& c : cases) EXPECT_EQ(any_error_of(c.op), c.error) << c.name;
}

TEST_F(SessionQueueTest, ReorderPlacesDeliveringFirstThenTheRequestedOrder) {
  auto d = add("d");
  queue.reserve_next(project, sid, "req");
  auto a = add("a");
  auto b = add("b");
  auto c = add("c");
  auto snap = queue.reorder(project, sid, {c.queueItemId, "q_unknown", a.queueItemId, c.queueItemId, d.queueItemId});
  EXPECT_EQ(layout_of(snap), "d:delivering:1 c:pending:2 a:pending:3 b:pending:4");
  EXPECT_EQ(snap.items[0].revision, 1u) << "reserving raised it; the reorder only renumbers it";
  EXPECT_EQ(snap.items[1].revision, 1u);
  EXPECT_EQ(snap.items[3].revision, 1u);
  EXPECT_EQ(snap.nextPosition, 5u);
}

TEST_F(SessionQueueTest, ConsumptionModes) {
  struct Case {
    std::string given;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {" merge ", "merge"}, {"continuous", "continuous"}, {"sequential", "one_by_one"}, {"one_by_one", "one_by_one"}};
  for (const auto& c : cases) EXPECT_EQ(queue.set_consumption_mode(project, sid, c.given).consumptionMode, c.stored);
  EXPECT_EQ(any_error_of([&] { queue.set_consumption_mode(project, sid, " batch "); }),
            "[INVALID_ARGUMENT] unsupported queue consumption mode 'batch'");
  EXPECT_EQ(any_error_of([&] { queue.set_consumption_mode(project, sid, "Merge"); }),
            "[INVALID_ARGUMENT] unsupported queue consumption mode 'Merge'");
}

TEST_F(SessionQueueTest, ReserveTakesTheHeadOrEveryPendingItemInMergeMode) {
  for (const char* mode : {"one_by_one", "continuous", "merge"}) {
    const std::string session = std::string("ses-") + mode;
    for (const char* c : {"a", "b", "c"}) {
      QueueEnqueueRequest r;
      r.session_id = session;
      r.project_id = project;
      r.content = c;
      queue.enqueue(r);
    }
    queue.set_consumption_mode(project, session, mode);
    auto res = queue.reserve_next(project, session, "req-" + session);
    ASSERT_TRUE(res) << mode;
    EXPECT_EQ(res->first.content, "a");
    if (std::string(mode) == "merge") {
      ASSERT_EQ(res->items.size(), 3u);
      ASSERT_TRUE(res->first.mergeGroupId);
      EXPECT_TRUE(std::regex_match(*res->first.mergeGroupId, std::regex("merge_[0-9a-f]{12}")));
      for (const auto& i : res->items) {
        EXPECT_EQ(i.status, "delivering");
        EXPECT_EQ(i.mergeGroupId, res->first.mergeGroupId);
        EXPECT_EQ(i.reservedRequestId, "req-" + session);
      }
    } else {
      ASSERT_EQ(res->items.size(), 1u) << mode;
      EXPECT_FALSE(res->first.mergeGroupId);
      EXPECT_EQ(res->first.revision, 1u);
    }
    EXPECT_FALSE(queue.reserve_next(project, session, "again")) << "one reservation at a time";
  }
  EXPECT_FALSE(queue.reserve_next(project, "ses-empty", "req")) << "nothing pending";
}

TEST_F(SessionQueueTest, FreezeHoldsPendingItemsAndBlocksReservation) {
  add("a");
  auto frozen = queue.freeze(project, sid, "user_paused");
  EXPECT_TRUE(frozen.frozen);
  EXPECT_EQ(frozen.frozenReason, "user_paused");
  EXPECT_EQ(frozen.items[0].holdReason, "user_paused");
  EXPECT_FALSE(queue.reserve_next(project, sid, "req"));
  auto open = queue.unfreeze(project, sid);
  EXPECT_FALSE(open.frozen);
  EXPECT_FALSE(open.items[0].holdReason);
  EXPECT_EQ(open.items[0].revision, 2u);
  EXPECT_TRUE(queue.reserve_next(project, sid, "req"));
}

TEST_F(SessionQueueTest, LaunchFailureReleasesOrFailsTheReservation) {
  struct Case {
    const char* name;
    std::string hold;
    std::optional<std::string> fail;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no fail reason", "retry_later", std::nullopt, "pending"},
      {"launch failed", "launch_failed", "model unavailable", "pending"},
      {"other hold with a reason", "rejected", "bad input", "failed"},
  };
  for (const auto& c : cases) {
    const std::string session = std::string("ses-") + c.name;
    QueueEnqueueRequest r;
    r.session_id = session;
    r.project_id = project;
    r.content = "x";
    queue.enqueue(r);
    auto res = queue.reserve_next(project, session, "req");
    ASSERT_TRUE(res);
    queue.record_launch_failure(project, session, {}, c.hold, c.fail);
    auto item = queue.get_queue(project, session).items;
    if (c.status == "failed") {
      EXPECT_TRUE(item.empty()) << c.name;
      EXPECT_FALSE(queue.has_pending(session)) << c.name;
      continue;
    }
    ASSERT_EQ(item.size(), 1u) << c.name;
    EXPECT_EQ(item[0].status, c.status) << c.name;
    EXPECT_EQ(item[0].holdReason, c.hold) << c.name;
    EXPECT_EQ(item[0].failReason, c.fail) << c.name;
    EXPECT_FALSE(item[0].reservedRequestId) << c.name;
  }
}

TEST_F(SessionQueueTest, ACrashBetweenReserveAndConsumeLosesNoItem) {
  queue.set_consumption_mode(project, sid, "merge");
  add("a");
  add("b");
  auto res = queue.reserve_next(project, sid, "req-1");
  ASSERT_TRUE(res);
  // The daemon dies before the turn starts; a new process opens the same data.
  SqliteSessionQueue restarted{SessionDbLocation{location.data_dir, std::nullopt}};
  auto snap = restarted.get_queue(project, sid);
  EXPECT_EQ(layout_of(snap), "a:delivering:1 b:delivering:2");
  EXPECT_TRUE(restarted.has_pending(sid));
  EXPECT_FALSE(restarted.reserve_next(project, sid, "req-2")) << "still reserved";
  restarted.record_launch_failure(project, sid, {}, "launch_failed", std::string("daemon restarted"));
  auto again = restarted.reserve_next(project, sid, "req-3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->items.size(), 2u);
  auto consumed = restarted.consume(sid, {again->items[0].queueItemId, again->items[1].queueItemId}, "turn-1");
  EXPECT_TRUE(consumed.items.empty());
  EXPECT_EQ(consumed.nextPosition, 0u);
  EXPECT_FALSE(restarted.has_pending(sid));
  auto row = open_session_db_connection(db())->query_value<std::string>(
      "SELECT consumed_turn_id FROM session_queue WHERE queue_item_id = ?1", again->first.queueItemId);
  EXPECT_EQ(row, "turn-1");
}

TEST_F(SessionQueueTest, ItemsLeftFailedByALaunchReturnToPendingOnNextUse) {
  auto a = add("a");
  sql("UPDATE session_queue SET status = 'failed', hold_reason = 'launch_failed', position = 0 WHERE queue_item_id = '" +
      a.queueItemId + "'");
  sql("UPDATE session_queue_meta SET frozen = 1, frozen_reason = 'paused'");
  auto snap = queue.get_queue(project, sid);
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.items[0].status, "pending");
  EXPECT_EQ(snap.items[0].holdReason, "paused") << "held by the freeze while the queue is frozen";
  EXPECT_EQ(snap.items[0].position, 1u);
}

TEST_F(SessionQueueTest, DecodingOfStoredRowsIsLenient) {
  auto a = add("a");
  sql("UPDATE session_queue SET attachment_ids_json = '[1,2]', file_references_json = 'nope', "
      "model_target_json = '  ', position = -3, degraded_from_steer = 2");
  auto item = queue.get_queue(project, sid).items.at(0);
  EXPECT_TRUE(item.attachmentIds.empty());
  EXPECT_TRUE(item.fileReferences.empty());
  EXPECT_FALSE(item.modelTarget);
  EXPECT_EQ(item.position, 0u);
  EXPECT_TRUE(item.degradedFromSteer);
}

TEST_F(SessionQueueTest, LegacyQueueFileIsImportedOnce) {
  const auto file = layout::chat_queues_path(location.data_dir);
  write_text(file, R"({
    "ses-legacy": {"sessionId": "ses-legacy", "projectId": "", "mode": " sequential ", "items": [
      {"queueItemId": "q_old1", "content": "first", "status": "pending", "position": 4,
       "createdAtUnixMs": 10, "revision": 3, "degradedFromSteer": false, "holdReason": "h"},
      {"queueItemId": "q_old2", "content": "second", "status": "delivering", "position": 2,
       "createdAtUnixMs": 11, "revision": 1, "degradedFromSteer": true, "reservedRequestId": "r"},
      {"queueItemId": "q_old3", "content": "done", "status": "consumed", "position": 1,
       "createdAtUnixMs": 9, "revision": 0, "degradedFromSteer": false}]},
    "ses-other": {"sessionId": "ses-other", "projectId": "agt_q", "mode": "merge", "items": [
      {"queueItemId": "q_x", "content": "x", "status": "pending", "position": 1,
       "createdAtUnixMs": 1, "revision": 0, "degradedFromSteer": false}]}})");

  auto snap = queue.get_queue(project, "ses-legacy");
  EXPECT_EQ(layout_of(snap), "second:delivering:1 first:pending:2");
  EXPECT_EQ(snap.consumptionMode, "one_by_one");
  EXPECT_EQ(snap.projectId, project);
  EXPECT_EQ(snap.items[1].queueItemId, "q_old1");
  EXPECT_EQ(snap.items[1].revision, 3u);
  EXPECT_EQ(snap.items[1].holdReason, "h");
  EXPECT_EQ(snap.items[0].reservedRequestId, "r");

  // Later edits of the file have no effect.
  write_text(file, R"({"ses-legacy": {"sessionId": "ses-legacy", "projectId": "", "mode": "merge", "items": []}})");
  EXPECT_EQ(layout_of(queue.get_queue(project, "ses-legacy")), "second:delivering:1 first:pending:2");
  // A bucket of another project is not taken.
  EXPECT_TRUE(queue.get_queue(project, "ses-other").items.empty());
}

// The file bucket store names its buckets "<project>::<session>"; its queues are imported too,
// each into its own session only.
TEST_F(SessionQueueTest, LegacyImportTakesTheFileBucketStoresQueues) {
  const auto file = layout::chat_queues_path(location.data_dir);
  {
    FileBucketQueueStore legacy(std::make_shared<ChatQueueFileStore>(file));
    for (const auto& [proj, session, content] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {project, "ses-file", "one"}, {project, "ses-file", "two"}, {"agt_q", "ses-file", "theirs"},
             {"agt_q", "ses-elsewhere", "other"}}) {
      QueueEnqueueRequest r;
      r.project_id = proj;
      r.session_id = session;
      r.content = content;
      legacy.enqueue(r);
    }
    legacy.set_consumption_mode(project, "ses-file", "merge");
    ASSERT_TRUE(legacy.reserve_next(project, "ses-file", "req-1"));
  }
  ASSERT_NE(read_text(file).find("\"" + project + "::ses-file\""), std::string::npos);

  struct Case {
    std::string project, session, layout, mode;
  };
  const std::vector<Case> cases = {
      {project, "ses-file", "one:delivering:1 two:pending:2", "merge"},
      // Another project's bucket of the same session id is not this project's.
      {"agt_r", "ses-elsewhere", "", "one_by_one"},
      {"agt_q", "ses-elsewhere", "other:pending:1", "one_by_one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + "/" + c.session);
    const auto snap = queue.get_queue(c.project, c.session);
    EXPECT_EQ(layout_of(snap), c.layout);
    EXPECT_EQ(snap.consumptionMode, c.mode);
  }
  const auto imported = queue.get_queue(project, "ses-file");
  ASSERT_EQ(imported.items.size(), 2u);
  EXPECT_TRUE(imported.items[0].queueItemId.starts_with("item_"));
  EXPECT_EQ(imported.items[0].reservedRequestId, std::optional<std::string>("req-1"));
}

TEST_F(SessionQueueTest, HasPendingOfAnUnknownSessionCreatesNoDatabase) {
  EXPECT_FALSE(queue.has_pending("ses-nowhere"));
  EXPECT_FALSE(fs::exists(agent_session_db_path(location.data_dir, "agt_default")));
}

TEST_F(SessionQueueTest, APinnedDatabaseHoldsEveryQueue) {
  const auto pinned = (dir.path() / "pinned.db").string();
  SqliteSessionQueue pinned_queue{SessionDbLocation{location.data_dir, pinned}};
  QueueEnqueueRequest r;
  r.session_id = sid;
  r.project_id = project;
  r.content = "x";
  pinned_queue.enqueue(r);
  EXPECT_TRUE(fs::exists(pinned));
  EXPECT_FALSE(fs::exists(db()));
}

// ---- the legacy file store ----

TEST(ChatQueueFileStore, LoadIsEmptyForAnythingButADocument) {
  test::ScratchDir dir;
  ChatQueueFileStore store(dir / "core" / "chat_queues.json");
  EXPECT_TRUE(store.load_all().empty());
  for (const char* text : {"", "[]", "{broken"}) {
    write_text(store.path(), text);
    EXPECT_TRUE(store.load_all().empty()) << text;
  }
}

TEST(ChatQueueFileStore, SaveRefusesToOverwriteACorruptFile) {
  test::ScratchDir dir;
  ChatQueueFileStore store(dir / "core" / "chat_queues.json");
  ChatQueueItem item;
  item.queueItemId = "q_1";
  item.content = "hi";
  item.status = "pending";
  item.position = 1;
  ChatQueueDocument doc{{"s1", ChatQueueBucket{"s1", "agt_p", "merge", {item}}}};

  write_text(store.path(), "[1, 2]");
  EXPECT_EQ(any_error_of([&] { store.save_all(doc); }),
            "[INTERNAL] chat queues file is corrupt: " + store.path().string());
  EXPECT_EQ(read_text(store.path()), "[1, 2]");

  write_text(store.path(), " \n ");
  store.save_all(doc);
  EXPECT_EQ(store.load_all(), doc);
  const auto text = read_text(store.path());
  EXPECT_NE(text.find("\"modelTarget\": null"), std::string::npos) << text;
  EXPECT_EQ(text.find("holdReason"), std::string::npos) << text;
  EXPECT_LT(text.find("\"sessionId\""), text.find("\"projectId\""));
  EXPECT_FALSE(fs::exists(dir / "core" / "chat_queues.json.tmp"));
}

}  // namespace
}  // namespace vq::session
