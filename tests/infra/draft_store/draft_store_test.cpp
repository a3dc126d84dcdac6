#include <gtest/gtest.h>

#include <filesystem>

#include "common/runtime/runtime.hpp"
#include "domain/session/draft_message.hpp"
#include "domain/session/session_draft.hpp"
#include "infra/draft_store/draft_rows.hpp"
#include "infra/draft_store/draft_store.hpp"
#include "infra/draft_store/draft_writer.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using detail::DraftWriteCommand;

struct FakeClock {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000);
  SqliteDraftStore::Clock fn() const {
    return [n = now] { return *n; };
  }
};

ModelMessage user_message(std::string text) { return new_model_message_with_text(std::move(text)); }

ModelMessage message_with_image(std::string data) {
  ModelMessage m = user_message("look");
  m.images.push_back(ModelImage{"image/png", std::move(data)});
  return m;
}

// (turn id, payload) of the session's row in `db`, or none.
std::optional<std::pair<std::string, SessionDraft>> stored_row(const std::string& db, const std::string& session) {
  if (!fs::exists(db)) return std::nullopt;
  auto conn = open_session_db_connection(db);
  auto stmt = conn->prepare("SELECT turn_id, payload_json FROM session_drafts WHERE session_id = ?1");
  stmt.bind(1, session);
  if (!stmt.step()) return std::nullopt;
  return std::pair{stmt.get<std::string>(0), read_session_draft(stmt.get<std::string>(1))};
}

void insert_row(const std::string& db, const std::string& session, const std::string& turn, const std::string& payload,
                std::int64_t updated = 0) {
  auto conn = open_session_db_connection(db);
  conn->execute(
      "INSERT OR REPLACE INTO session_drafts (session_id, turn_id, payload_json, updated_at_ms) VALUES (?1, ?2, ?3, ?4)",
      session, turn, payload, updated);
}

SessionDraft draft_of(std::string session, std::string turn, std::int64_t updated) {
  SessionDraft d;
  d.sessionId = std::move(session);
  d.turnId = std::move(turn);
  d.updatedAtUnixMs = updated;
  d.parts.push_back(DraftPart::text_part("t"));
  return d;
}

class MemoryDraftStoreTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  FakeClock clock;
  SqliteDraftStore store{dir.path().string(), std::nullopt, clock.fn()};
};

TEST_F(MemoryDraftStoreTest, DeltasGroupIntoPartsAndOtherTurnsAreIgnored) {
  store.begin_turn("s1", "t1", std::nullopt);
  store.append_text("s1", "t1", "He");
  store.append_reasoning("s1", "t1", "x");
  store.append_text("s1", "t1", "llo");
  store.append_text("s1", "t1", "!");
  store.append_text("s1", "t2", "ignored");
  store.append_text("s2", "t1", "ignored");
  store.push_steer("s1", "other", user_message("ignored"));

  auto d = store.get("s1");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->parts.size(), 3u);
  EXPECT_EQ(d->parts[0], DraftPart::text_part("He"));
  EXPECT_EQ(d->parts[1], DraftPart::reasoning("x"));
  EXPECT_EQ(d->parts[2], DraftPart::text_part("llo!"));
  EXPECT_TRUE(d->steers.empty());
  EXPECT_FALSE(store.get("s2"));
  EXPECT_EQ(store.list_active(), (std::vector<std::pair<std::string, std::string>>{{"s1", "t1"}}));
  // A store without a location never touches the data directory.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(MemoryDraftStoreTest, ToolCallsAreRecordedAndCompletedByCallId) {
  store.begin_turn("s1", "t1", std::nullopt);
  store.record_tool_call("s1", "t1", "c1", "shell", {{"cmd", "ls"}});
  store.record_tool_call("s1", "t1", "c1", "shell.run", {{"cmd", "pwd"}});
  store.complete_tool_call("s1", "t1", "c1", "ignored-name", false, std::string("boom"), {{"code", 1}});
  store.complete_tool_call("s1", "t1", "c2", "read", true, std::nullopt, nullptr);

  auto d = store.get("s1");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->parts.size(), 2u);
  const auto& first = d->parts[0].tool;
  EXPECT_EQ(first.name, "shell.run");
  EXPECT_EQ(first.arguments, (nlohmann::json{{"cmd", "pwd"}}));
  EXPECT_EQ(first.status, "fail");
  EXPECT_EQ(first.error, "boom");
  EXPECT_EQ(first.output, (nlohmann::json{{"code", 1}}));
  const auto& second = d->parts[1].tool;
  EXPECT_EQ(second.callId, "c2");
  EXPECT_EQ(second.status, "success");
  EXPECT_TRUE(second.arguments.is_null());
  EXPECT_FALSE(second.output);  // a null output is no output
  EXPECT_FALSE(second.durationMs);
}

TEST_F(MemoryDraftStoreTest, RecordingAgainKeepsTheFinishedState) {
  store.begin_turn("s1", "t1", std::nullopt);
  store.record_tool_call("s1", "t1", "c1", "a", 1);
  store.complete_tool_call("s1", "t1", "c1", "a", true, std::nullopt, "out");
  store.record_tool_call("s1", "t1", "c1", "b", 2);
  auto part = store.get("s1")->parts.at(0).tool;
  EXPECT_EQ(part.name, "b");
  EXPECT_EQ(part.status, "success");
  EXPECT_EQ(part.output, nlohmann::json("out"));
}

// What a turn's end reads: the whole draft but its replay messages.
TEST_F(MemoryDraftStoreTest, OutputIsTheDraftWithoutItsReplayMessages) {
  store.begin_turn("s1", "t1", std::string("agt_x"));
  store.append_text("s1", "t1", "one");
  store.set_model_replay_messages("s1", "t1", {user_message("r")});
  store.mark_segment_flushed("s1", "t1");
  store.append_reasoning("s1", "t1", "hm");
  store.record_tool_call("s1", "t1", "c1", "read", nlohmann::json{{"path", "a"}});
  store.append_text("s1", "t1", "two");
  store.push_steer("s1", "t1", user_message("steer"));
  store.set_model_replay_messages("s1", "t1", {user_message("r2")});
  auto expected = store.get("s1");
  ASSERT_TRUE(expected && expected->modelReplayMessages);
  expected->modelReplayMessages.reset();
  EXPECT_EQ(store.get_output("s1"), expected);
  EXPECT_EQ(store.get("s1")->modelReplayMessages->size(), 1u);  // the store's own draft keeps them
  EXPECT_FALSE(store.get_output("s2"));
}

TEST_F(MemoryDraftStoreTest, MarkSegmentFlushedStartsANewSegment) {
  store.begin_turn("s1", "t1", std::nullopt);
  store.mark_segment_flushed("s1", "t1");  // empty: nothing happens
  EXPECT_EQ(store.get("s1")->flushedSegments, 0u);

  store.append_text("s1", "t1", "hi");
  store.set_model_replay_messages("s1", "t1", {user_message("r")});
  const auto started = store.get("s1")->startedAtUnixMs;
  *clock.now -= 100;  // the clock stepped back: the segment still moves forward
  store.mark_segment_flushed("s1", "t1");
  auto d = *store.get("s1");
  EXPECT_TRUE(d.parts.empty());
  ASSERT_TRUE(d.modelReplayMessages);
  EXPECT_TRUE(d.modelReplayMessages->empty());
  EXPECT_EQ(d.flushedSegments, 1u);
  EXPECT_EQ(d.startedAtUnixMs, started + 2);
  EXPECT_EQ(d.updatedAtUnixMs, d.startedAtUnixMs);

  *clock.now += 1000;
  store.append_text("s1", "t1", "more");
  store.mark_segment_flushed("s1", "t1");
  EXPECT_EQ(store.get("s1")->startedAtUnixMs, *clock.now + 2);
  EXPECT_EQ(store.get("s1")->flushedSegments, 2u);
}

TEST_F(MemoryDraftStoreTest, DiscardIfEmptyKeepsDraftsWithContent) {
  struct Case {
    const char* name;
    std::function<void()> fill;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"empty", [] {}, false},
      {"part", [&] { store.append_reasoning("s1", "t1", "r"); }, true},
      {"replay", [&] { store.set_model_replay_messages("s1", "t1", {user_message("m")}); }, true},
      {"empty replay", [&] { store.set_model_replay_messages("s1", "t1", {}); }, false},
      {"steer", [&] { store.push_steer("s1", "t1", user_message("s")); }, true},
  };
  for (const auto& c : cases) {
    store.begin_turn("s1", "t1", std::nullopt);
    c.fill();
    store.discard_if_empty("s1", "other-turn");
    EXPECT_TRUE(store.get("s1")) << c.name;
    store.discard_if_empty("s1", "t1");
    EXPECT_EQ(store.get("s1").has_value(), c.kept) << c.name;
  }
}

TEST_F(MemoryDraftStoreTest, TakeSteersMovesThemOut) {
  store.begin_turn("s1", "t1", std::nullopt);
  store.push_steer("s1", "t1", user_message("a"));
  store.push_steer("s1", "t1", user_message("b"));
  EXPECT_TRUE(store.take_steers("s1", "other").empty());
  auto taken = store.take_steers("s1", "t1");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].content, "b");
  EXPECT_TRUE(store.take_steers("s1", "t1").empty());
  EXPECT_TRUE(store.get("s1")->steers.empty());
}

TEST_F(MemoryDraftStoreTest, BeginTurnReplacesTheSessionsDraft) {
  store.begin_turn("s1", "t1", std::string("agt_a"));
  store.append_text("s1", "t1", "old");
  store.begin_turn("s1", "t2", std::nullopt);
  auto d = *store.get("s1");
  EXPECT_EQ(d.turnId, "t2");
  EXPECT_TRUE(d.parts.empty());
  EXPECT_FALSE(d.agentId);
  EXPECT_EQ(d.startedAtUnixMs, *clock.now);
  store.remove_session("s1");
  EXPECT_FALSE(store.get("s1"));
}

// ---- interrupted_message ----

StoredSessionMessage stored(std::string role, std::string turn, std::vector<nlohmann::json> replay = {}) {
  StoredSessionMessage m;
  m.id = "m-" + role;
  m.session_id = "s1";
  m.turn_id = std::move(turn);
  m.role = std::move(role);
  m.model_replay_messages = std::move(replay);
  return m;
}

TEST_F(MemoryDraftStoreTest, InterruptedMessageOnlyWhenTheTurnLacksOne) {
  EXPECT_FALSE(store.interrupted_message("s1", {}));
  store.begin_turn("s1", "t1", std::nullopt);
  EXPECT_FALSE(store.interrupted_message("s1", {})) << "nothing to show yet";

  store.append_text("s1", "t1", "partial");
  const auto replay = json::to_value(user_message("r"));
  struct Case {
    const char* name;
    bool draft_has_replay;
    std::vector<StoredSessionMessage> messages;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no messages", false, {}, true},
      {"only the user message", false, {stored("user", "t1")}, true},
      {"assistant of another turn", false, {stored("assistant", "t0")}, true},
      {"assistant, draft without replay", false, {stored("assistant", "t1")}, false},
      {"assistant without replay, draft with replay", true, {stored("assistant", "t1")}, true},
      {"assistant with replay", true, {stored("assistant", "t1", {replay})}, false},
      // Only the newest message of the turn counts.
      {"user after assistant", false, {stored("assistant", "t1"), stored("user", "t1")}, true},
  };
  for (const auto& c : cases) {
    store.set_model_replay_messages("s1", "t1", c.draft_has_replay ? std::vector{user_message("r")} : std::vector<ModelMessage>{});
    auto m = store.interrupted_message("s1", c.messages);
    EXPECT_EQ(m.has_value(), c.expected) << c.name;
    if (m) {
      EXPECT_EQ(m->id, "draft-t1") << c.name;
      EXPECT_EQ(m->content, "partial") << c.name;
    }
  }
}

TEST_F(MemoryDraftStoreTest, InterruptedMessageBlanksImagesAndDropsReplayOfToolTurns) {
  store.begin_turn("s1", "t1", std::nullopt);
  store.append_text("s1", "t1", "see");
  store.set_model_replay_messages("s1", "t1", {message_with_image("QUJD")});
  auto m = store.interrupted_message("s1", {});
  ASSERT_TRUE(m);
  ASSERT_EQ(m->model_replay_messages.size(), 1u);
  EXPECT_EQ(m->model_replay_messages[0]["images"][0]["dataBase64"], "");
  EXPECT_EQ(m->model_replay_messages[0]["content"], "look");
  auto meta = nlohmann::json::parse(*m->metadata_json);
  EXPECT_EQ(meta["streaming"], true);
  EXPECT_FALSE(meta.contains("_modelReplayMessages"));
  // The stored draft itself is not changed.
  EXPECT_EQ(store.get("s1")->modelReplayMessages->at(0).images[0].dataBase64, "QUJD");

  store.record_tool_call("s1", "t1", "c1", "read", {{"path", "a.txt"}});
  m = store.interrupted_message("s1", {});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->model_replay_messages.empty());
  meta = nlohmann::json::parse(*m->metadata_json);
  EXPECT_EQ(meta["toolDiagnostics"][0]["toolCallId"], "c1");
}

TEST_F(MemoryDraftStoreTest, InterruptedMessageOfASmallDraftIsTheDraftMessage) {
  store.begin_turn("s1", "t1", std::nullopt);
  store.append_text("s1", "t1", "He");
  store.append_reasoning("s1", "t1", "x");
  store.record_tool_call("s1", "t1", "c1", "read", {{"file", "a.txt"}});
  store.complete_tool_call("s1", "t1", "c1", "read", true, std::nullopt, "ok");
  store.append_text("s1", "t1", "llo");
  store.mark_segment_flushed("s1", "t1");
  store.append_text("s1", "t1", "again");
  store.set_model_replay_messages("s1", "t1", {user_message("r")});
  auto m = store.interrupted_message("s1", {});
  ASSERT_TRUE(m);
  auto expected = draft_assistant_message(*store.get("s1"));
  expected.model_replay_messages.clear();  // no tool calls in this segment: kept
  expected.model_replay_messages.push_back(json::to_value(user_message("r")));
  EXPECT_EQ(*m, expected);
  EXPECT_EQ(m->id, "draft-t1-seg-1");
}

TEST(BlankImageData, EmptiesEveryImageMemberAtAnyDepth) {
  auto v = nlohmann::json::parse(
      R"({"dataBase64":"a","x":[{"imageData":"b","keep":"c"},{"deep":{"data_base64":"d","image_data":""}}],
          "image_data":5})");
  blank_image_data(v);
  EXPECT_EQ(v, nlohmann::json::parse(
                   R"({"dataBase64":"","x":[{"imageData":"","keep":"c"},{"deep":{"data_base64":"","image_data":""}}],
                       "image_data":""})"));
}

// ---- rows ----

// The store writes directly when the process runs no async runtime and through its writer task
// when one runs (another test of the same program may have left one, the daemon always has
// one): every case runs both ways, and reads the database only after a flush.
class SqliteDraftStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  std::string db(const std::string& agent) const { return agent_session_db_path(dir.path().string(), agent); }
  // The session's row in the agent's database once everything changed so far is written.
  std::optional<std::pair<std::string, SessionDraft>> row_of(const std::string& agent, const std::string& session) {
    store.flush();
    return stored_row(db(agent), session);
  }

  std::shared_ptr<rt::Runtime> runtime = GetParam() ? rt::Runtime::create({.worker_threads = 1}) : nullptr;
  test::ScratchDir dir;
  FakeClock clock;
  SessionDbLocation location{dir.path().string(), std::nullopt};
  SqliteDraftStore store{dir.path().string(), location, clock.fn()};
};

INSTANTIATE_TEST_SUITE_P(Writers, SqliteDraftStoreTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithRuntime" : "Direct"; });

TEST_P(SqliteDraftStoreTest, ChangesAreMirroredIntoTheOwnersDatabase) {
  store.begin_turn("s1", "t1", std::string("agt_a"));
  auto row = row_of("agt_a", "s1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, "t1");
  EXPECT_TRUE(row->second.parts.empty());

  store.append_text("s1", "t1", "He");
  store.append_reasoning("s1", "t1", "x");
  store.record_tool_call("s1", "t1", "c1", "read", nullptr);
  row = row_of("agt_a", "s1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->second, *store.get("s1"));

  store.discard("s1", "other");
  EXPECT_TRUE(row_of("agt_a", "s1"));
  store.discard("s1", "t1");
  EXPECT_FALSE(row_of("agt_a", "s1"));
}

TEST_P(SqliteDraftStoreTest, BeginTurnForANewTurnDeletesThePreviousTurnsRowsEverywhere) {
  insert_row(db("agt_b"), "s1", "t1", serialize_session_draft(draft_of("s1", "t1", 5)));
  insert_row(db("agt_b"), "s2", "t9", serialize_session_draft(draft_of("s2", "t9", 5)));
  store.begin_turn("s1", "t1", std::string("agt_a"));
  store.begin_turn("s1", "t2", std::string("agt_a"));
  const auto row = row_of("agt_a", "s1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, "t2");
  EXPECT_FALSE(row_of("agt_b", "s1"));
  EXPECT_TRUE(row_of("agt_b", "s2")) << "other sessions are untouched";

  // The same turn again only rewrites.
  insert_row(db("agt_b"), "s1", "t2", serialize_session_draft(draft_of("s1", "t2", 5)));
  store.begin_turn("s1", "t2", std::string("agt_a"));
  EXPECT_TRUE(row_of("agt_b", "s1"));
}

// A settled draft's last changes are not written on their own: its turn's end stores the answer
// with them. A flush (the exit's write) writes them, and so does an end that keeps the draft.
TEST_P(SqliteDraftStoreTest, ASettledDraftIsWrittenOnlyByAFlushOrAnEndThatKeepsIt) {
  const auto stored_text = [&] {
    const auto row = stored_row(db("agt_a"), "s1");
    return row ? draft_text(row->second) : std::string("<none>");
  };
  store.begin_turn("s1", "t1", std::string("agt_a"));
  store.append_text("s1", "t1", "He");
  ASSERT_TRUE(row_of("agt_a", "s1"));
  EXPECT_EQ(stored_text(), "He");

  store.settle("s1", "t1");
  *clock.now += 10 * kDraftThrottleMs;  // past the throttle: an unsettled change is written at once
  store.append_text("s1", "t1", "llo");
  EXPECT_EQ(stored_text(), "He");
  store.settle("s1", "other");  // another turn's end changes nothing
  store.discard_if_empty("s1", "t1");
  ASSERT_TRUE(row_of("agt_a", "s1"));
  EXPECT_EQ(stored_text(), "Hello");
  EXPECT_EQ(draft_text(*store.get("s1")), "Hello");

  store.settle("s1", "t1");
  store.append_text("s1", "t1", "!");
  EXPECT_EQ(stored_text(), "Hello");
  ASSERT_TRUE(row_of("agt_a", "s1"));  // flushes
  EXPECT_EQ(stored_text(), "Hello!");
  store.discard("s1", "t1");
  EXPECT_FALSE(row_of("agt_a", "s1"));
}

TEST_P(SqliteDraftStoreTest, RemoveSessionDeletesRowsWithoutALiveDraft) {
  insert_row(db("agt_a"), "s1", "t1", serialize_session_draft(draft_of("s1", "t1", 5)));
  store.remove_session("s1");
  EXPECT_FALSE(row_of("agt_a", "s1"));
}

TEST_P(SqliteDraftStoreTest, AFailedWriteIsReportedAndTheDraftKept) {
  ::testing::internal::CaptureStderr();
  store.begin_turn("s1", "t1", std::string("bad/agent"));
  store.append_text("s1", "t1", "kept");
  store.flush();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[session_drafts] failed to persist session s1: invalid draft database owner ID\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(store.get("s1")->parts.at(0).text, "kept");
}

TEST_P(SqliteDraftStoreTest, RowFunctionFailures) {
  EXPECT_EQ(vq::test::any_error_of([&] { persist_draft_row(location, draft_of("s1", "", 0)); }),
            "draft requires a session ID and turn ID");
  EXPECT_EQ(vq::test::any_error_of([&] { persist_draft_row(location, draft_of("", "t", 0)); }),
            "draft requires a session ID and turn ID");
  auto d = draft_of("s1", "t1", 0);
  d.agentId = "../escape";
  EXPECT_EQ(vq::test::any_error_of([&] { persist_draft_row(location, d); }), "invalid draft database owner ID");
  d.agentId.reset();
  persist_draft_row(location, d);
  EXPECT_TRUE(stored_row(db("agt_default"), "s1")) << "no agent means the default agent";
}

TEST(LoadStoredDrafts, KeepsTheNewestReadableDraftOfEachSession) {
  test::ScratchDir dir;
  SessionDbLocation location{dir.path().string(), std::nullopt};
  const auto a = agent_session_db_path(location.data_dir, "agt_a");
  const auto b = agent_session_db_path(location.data_dir, "agt_b");
  insert_row(a, "s1", "t1", serialize_session_draft(draft_of("s1", "t1", 10)));
  insert_row(b, "s1", "t2", serialize_session_draft(draft_of("s1", "t2", 20)));
  insert_row(a, "s2", "t5", serialize_session_draft(draft_of("s2", "t5", 7)));
  insert_row(b, "s2", "t4", serialize_session_draft(draft_of("s2", "t4", 7)));
  insert_row(a, "s3", "t1", serialize_session_draft(draft_of("s3", "other-turn", 1)));
  insert_row(b, "s4", "t1", "{not json");

  ::testing::internal::CaptureStderr();
  auto drafts = load_stored_drafts(location);
  const auto err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].sessionId, "s1");
  EXPECT_EQ(drafts[0].turnId, "t2");
  EXPECT_EQ(drafts[1].turnId, "t5") << "equal times: the greater turn id";
  EXPECT_NE(err.find("[session_drafts] ignoring draft with mismatched identity in " + a + ": s3\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[session_drafts] ignoring unreadable draft s4 in " + b + ": "), std::string::npos) << err;
}

// A write is handed the draft itself and reads it on another thread: the draft it holds never
// changes, the next change goes to a copy, and a draft nobody else holds (a write that is done
// included) is changed in place.
TEST(LiveDraftSharing, AWriteKeepsTheDraftItWasHandedWhileChangesGoToACopy) {
  LiveDraft live;
  live.change().turnId = "t1";
  live.change().parts.push_back(DraftPart::text_part("a"));
  const auto held = live.share();
  EXPECT_EQ(held.get(), &live.view());
  live.change().parts.back().text += "b";
  live.change().steers.push_back(user_message("s"));
  ASSERT_EQ(held->parts.size(), 1u);
  EXPECT_EQ(held->parts[0].text, "a");
  EXPECT_TRUE(held->steers.empty());
  EXPECT_EQ(live.view().parts[0].text, "ab");
  EXPECT_EQ(live.view().turnId, "t1");
  const SessionDraft* copy = &live.view();
  live.change().parts.back().text += "c";
  EXPECT_EQ(&live.view(), copy);
  EXPECT_EQ(live.share()->parts[0].text, "abc");
  // That write let go of it at once: the next change is made in place, not to a copy.
  live.change().parts.back().text += "d";
  EXPECT_EQ(&live.view(), copy);
  EXPECT_EQ(live.view().parts[0].text, "abcd");
}

// ---- writer batches ----

DraftWriteCommand persist(std::string session, std::string turn, std::string text) {
  auto d = draft_of(std::move(session), std::move(turn), 0);
  d.parts = {DraftPart::text_part(std::move(text))};
  return DraftWriteCommand::persist(std::move(d));
}

std::string describe(const std::vector<DraftWriteCommand>& batch) {
  std::string out;
  for (const auto& c : batch) {
    if (!out.empty()) out += ' ';
    if (c.kind == DraftWriteCommand::Kind::Persist) {
      out += "P(" + c.draft->sessionId + "," + c.draft->parts.at(0).text + ")";
    } else {
      out += "D(" + c.session_id + (c.turn_id ? "," + *c.turn_id : "") + ")";
    }
  }
  return out;
}

TEST(DraftWriterBatch, KeepsEachSessionsWritesInOrder) {
  struct Case {
    const char* name;
    std::vector<DraftWriteCommand> commands;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"later persist replaces earlier in place",
                   [] {
                     std::vector<DraftWriteCommand> v;
                     v.push_back(persist("a", "t", "1"));
                     v.push_back(persist("b", "t", "x"));
                     v.push_back(persist("a", "t", "2"));
                     return v;
                   }(),
                   "P(a,2) P(b,x)"});
  cases.push_back({"delete drops queued persists of its session",
                   [] {
                     std::vector<DraftWriteCommand> v;
                     v.push_back(persist("a", "t", "1"));
                     v.push_back(persist("b", "t", "x"));
                     v.push_back(DraftWriteCommand::erase("a", std::nullopt));
                     return v;
                   }(),
                   "P(b,x) D(a)"});
  cases.push_back({"delete of a turn keeps the other turn's persist",
                   [] {
                     std::vector<DraftWriteCommand> v;
                     v.push_back(persist("a", "t2", "new"));
                     v.push_back(DraftWriteCommand::erase("a", std::string("t1")));
                     return v;
                   }(),
                   "P(a,new) D(a,t1)"});
  cases.push_back({"persist after delete is written after it",
                   [] {
                     std::vector<DraftWriteCommand> v;
                     v.push_back(persist("a", "t", "1"));
                     v.push_back(DraftWriteCommand::erase("a", std::nullopt));
                     v.push_back(persist("a", "t", "2"));
                     v.push_back(persist("a", "t", "3"));
                     return v;
                   }(),
                   "D(a) P(a,3)"});
  for (auto& c : cases) {
    std::vector<DraftWriteCommand> batch;
    for (auto& cmd : c.commands) detail::add_to_batch(batch, std::move(cmd));
    EXPECT_EQ(describe(batch), c.expected) << c.name;
  }
}

// Writes queued before a turn's end began are held back once it has: its answer is stored with
// all its draft holds. The draft is pending again, for a flush or an end that keeps it.
TEST(DraftWriterBatch, WritesOfSettledDraftsAreHeldBack) {
  detail::DraftMapState map;
  const auto live = [&](const std::string& session, const std::string& turn, bool settling) {
    LiveDraft d;
    d.change().sessionId = session;
    d.change().turnId = turn;
    d.settling = settling;
    map.drafts.emplace(session, std::move(d));
  };
  live("a", "t", true);
  live("b", "t", false);
  live("c", "new", true);
  std::vector<DraftWriteCommand> batch;
  batch.push_back(persist("a", "t", "1"));
  batch.push_back(persist("b", "t", "x"));
  batch.push_back(persist("c", "old", "y"));  // an earlier turn's write
  batch.push_back(DraftWriteCommand::erase("a", std::string("t0")));
  detail::hold_back_settled(map, batch);
  EXPECT_EQ(describe(batch), "P(b,x) P(c,y) D(a,t0)");
  EXPECT_TRUE(map.drafts.at("a").flush_pending);
  EXPECT_FALSE(map.drafts.at("b").flush_pending);
  EXPECT_FALSE(map.drafts.at("c").flush_pending);
}

}  // namespace
}  // namespace vq::session
