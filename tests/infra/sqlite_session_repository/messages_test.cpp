#include "common/json/strict.hpp"
#include "domain/session/model_message.hpp"
#include "infra/sqlite_session_repository/message_rows.hpp"
#include "infra/sqlite_session_repository/remembered_history.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/sqlite_session_repository/store_util.hpp"
#include "infra/sqlite_test_dir.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <regex>

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vq::testing::SqliteTestDir;

using vq::test::error_of;

StoredSessionMessage message(const std::string& id, std::int64_t at, std::string role = "user",
                             std::optional<std::string> metadata = std::nullopt) {
  StoredSessionMessage m;
  m.id = id;
  m.session_id = "ses-m";
  m.role = std::move(role);
  m.content = "content of " + id;
  m.metadata_json = std::move(metadata);
  m.created_at_unix_ms = at;
  return m;
}

class MessagesTest : public ::testing::Test {
 protected:
  SqliteTestDir dir;
  SqliteSessionStore store{SessionDbLocation{dir.path(), dir.file("pinned/session.db")}};

  void SetUp() override { store.create_turn({"turn-0", "ses-m", "done", 1, std::nullopt, std::nullopt}); }

  std::vector<std::pair<std::string, std::int64_t>> order() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& m : store.list_session_messages("ses-m")) out.emplace_back(m.id, *m.seq);
    return out;
  }
  sqlite::PooledConnection conn() { return open_session_db_connection(dir.file("pinned/session.db")); }
};

TEST_F(MessagesTest, PositionsForAppendAndInsertBefore) {
  for (int i = 1; i <= 3; ++i) store.append_message(message("m" + std::to_string(i), i));
  store.insert_message_before("m2", message("before-2", 10));
  using Order = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(order(), (Order{{"m1", 1}, {"before-2", 2}, {"m2", 3}, {"m3", 4}}));
  store.insert_message_before("unknown", message("tail", 11));
  EXPECT_EQ(order().back(), (std::pair<std::string, std::int64_t>{"tail", 5}));
}

TEST_F(MessagesTest, RewritingAMessageKeepsItsPlace) {
  auto first = message("m1", 500, "assistant");
  first.turn_id = "turn-0";
  store.append_message(first);
  store.append_message(message("m2", 600));
  auto again = message("m1", 50, "user", std::string(R"({"x":1})"));
  again.content = "replaced";
  store.append_message(again);
  auto rows = store.list_active_messages("ses-m");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "m1");
  EXPECT_EQ(rows[0].seq, 1);
  EXPECT_EQ(rows[0].role, "assistant");
  EXPECT_EQ(rows[0].turn_id, "turn-0");
  EXPECT_EQ(rows[0].content, "replaced");
  EXPECT_EQ(rows[0].metadata_json, R"({"x":1})");
  EXPECT_EQ(rows[0].created_at_unix_ms, 50);
  // The session's update time follows the message, even backwards.
  EXPECT_EQ(store.get_session_row("ses-m")->updated_at_unix_ms, 50);
}

TEST_F(MessagesTest, ReplayMessagesLiveInMetadata) {
  auto m = message("r1", 1, "assistant");
  m.model_replay_messages = {json{{"role", "user"}, {"content", "hi"}},
                             json{{"role", "assistant"},
                                  {"content", ""},
                                  {"toolCalls", json::array({json{{"id", "c"}, {"name", "n"}, {"arguments", "{}"}}})}}};
  store.append_message(m);
  auto stored = conn()->query_value<std::string>("SELECT metadata_json FROM messages WHERE id = 'r1'");
  EXPECT_EQ(json::parse(stored),
            (json{{"_modelReplayMessages", json::array({m.model_replay_messages[0], m.model_replay_messages[1]})}}));
  auto active = store.list_active_messages("ses-m");
  EXPECT_EQ(active[0].model_replay_messages, m.model_replay_messages);
  EXPECT_EQ(active[0].metadata_json, std::nullopt);
  EXPECT_EQ(store.list_session_messages("ses-m")[0].metadata_json, R"({"isActive":true})");

  // An element that is not a model message is dropped on read.
  conn()->execute("UPDATE messages SET metadata_json = ?1 WHERE id = 'r1'",
                  std::string(R"({"_modelReplayMessages":[{"role":"user"},["assistant","ok"]],"k":1})"));
  active = store.list_active_messages("ses-m");
  ASSERT_EQ(active[0].model_replay_messages.size(), 1u);
  EXPECT_EQ(active[0].model_replay_messages[0], (json{{"role", "assistant"}, {"content", "ok"}}));
  EXPECT_EQ(active[0].metadata_json, R"({"k":1})");
}

TEST_F(MessagesTest, ReplayMessagesNeedObjectMetadata) {
  auto m = message("bad", 1, "assistant", std::string("[1]"));
  m.model_replay_messages = {json{{"role", "user"}, {"content", "x"}}};
  EXPECT_EQ(error_of([&] { store.append_message(m); }), "message metadata must be an object");
  m.metadata_json = "{oops";
  EXPECT_TRUE(error_of([&] { store.append_message(m); }).starts_with("invalid message metadata: "));
  EXPECT_FALSE(store.has_messages("ses-m"));
}

TEST_F(MessagesTest, ReadsMarkActivityAndOverlayTurnMetadata) {
  store.update_turn_metadata("turn-0", std::string(R"({"modelId":"m","b":2})"));
  auto a = message("a", 1, "assistant", std::string(R"({"b":5})"));
  a.turn_id = "turn-0";
  store.append_message(a);
  store.append_message(message("notjson", 2, "user", std::string("not json")));
  store.append_message(message("old", 3));
  CompactionCommit commit;
  commit.session_id = "ses-m";
  commit.deactivated_message_ids = {"old"};
  store.commit_compaction(commit);
  auto all = store.list_session_messages("ses-m");
  ASSERT_EQ(all.size(), 3u);
  // The compaction also refreshed its token keys; the message's own "b" beats the turn's.
  auto first = json::parse(*all[0].metadata_json);
  EXPECT_EQ(first["b"], 5);
  EXPECT_EQ(first["modelId"], "m");
  EXPECT_EQ(first["isActive"], true);
  EXPECT_EQ(all[1].metadata_json, R"({"isActive":true})");
  EXPECT_EQ(all[2].metadata_json, R"({"isActive":false})");
  EXPECT_EQ(store.list_active_messages("ses-m").size(), 2u);
  EXPECT_EQ(store.count_message_states("ses-m"), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(store.count_message_states("ses-none"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// The active rows decoded from scratch: what a read must give whatever it remembers.
std::vector<StoredSessionMessage> decoded_afresh(sqlite::Connection& c) {
  std::vector<StoredSessionMessage> out;
  auto stmt = c.prepare(
      "SELECT id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, COALESCE(seq, 0) "
      "FROM messages WHERE session_id = 'ses-m' AND is_active = 1 ORDER BY COALESCE(seq, 0), rowid");
  while (stmt.step()) {
    MessageRow row{stmt.get<std::string>(0), stmt.get<std::string>(1), stmt.get<std::optional<std::string>>(2),
                   stmt.get<std::string>(3), stmt.get<std::string>(4), stmt.get<std::optional<std::string>>(5),
                   stmt.get<std::int64_t>(6), stmt.get<std::int64_t>(7), std::nullopt};
    out.push_back(decode_message_row(std::move(row), std::nullopt, false));
  }
  return out;
}

// Decodings are remembered by the stored text, never by the row: every way a session's active
// rows change shows in the next read, and a text written again reads as that text.
TEST_F(MessagesTest, ActiveReadsFollowEveryWrite) {
  auto conn_ = conn();
  const std::string replay_a = R"({"a":1,"_modelReplayMessages":[{"role":"user","content":"first"}]})";
  const std::string replay_b = R"({"a":2,"_modelReplayMessages":[{"role":"user","content":"second"},{"bad":1}]})";
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"append", [&] { store.append_message(message("m1", 1, "user", replay_a)); }},
      {"append another", [&] { store.append_message(message("m2", 2, "user", replay_a)); }},
      {"rewrite", [&] { store.append_message(message("m1", 1, "user", replay_b)); }},
      {"insert before", [&] { store.insert_message_before("m2", message("m0", 3, "user", std::string("[1,2]"))); }},
      {"edit in place", [&] { conn_->exec("UPDATE messages SET metadata_json = '{\"a\":3}' WHERE id = 'm2'"); }},
      {"invalid text", [&] { conn_->exec("UPDATE messages SET metadata_json = '{not json' WHERE id = 'm0'"); }},
      {"the earlier text again", [&] { store.append_message(message("m1", 1, "user", replay_a)); }},
      {"compaction",
       [&] {
         CompactionCommit commit;
         commit.session_id = "ses-m";
         commit.deactivated_message_ids = {"m0"};
         store.commit_compaction(commit);
       }},
      {"delete", [&] { conn_->exec("DELETE FROM messages WHERE id = 'm2'"); }},
      {"reactivate", [&] { conn_->exec("UPDATE messages SET is_active = 1 WHERE id = 'm0'"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    // Twice: the second read is answered from what the first remembered.
    EXPECT_EQ(store.list_active_messages("ses-m"), decoded_afresh(*conn_));
    EXPECT_EQ(store.list_active_messages("ses-m"), decoded_afresh(*conn_));
  }
  const auto rows = store.list_active_messages("ses-m");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].metadata_json, R"({"a":1})");
  ASSERT_EQ(rows[0].model_replay_messages.size(), 1u);
  EXPECT_EQ(rows[0].model_replay_messages[0]["content"], "first");
}

// What is remembered stays within its bound however many texts are read.
TEST(RememberedMetadata, StaysWithinItsBound) {
  for (int i = 0; i < 3000; ++i) {
    MessageRow row;
    row.id = "m" + std::to_string(i);
    row.role = "user";
    row.metadata_json = json{{"n", i}, {"pad", std::string(2000, 'x')}}.dump();
    auto decoded = decode_active_message_row(row);
    EXPECT_EQ(decoded, decode_message_row(row, std::nullopt, false));
  }
  EXPECT_LE(remembered_metadata_bytes(), kRememberedMetadataBytes);
  EXPECT_GT(remembered_metadata_bytes(), kRememberedMetadataBytes / 2);
}

// Only a read that fits in half the bound is remembered: a session too long for it would churn
// it and pin the heap pages of its transient rows. Either way the rows read are the same.
TEST_F(MessagesTest, OnlyAReadThatFitsIsRemembered) {
  const auto fill = [&](const std::string& session, int rows) {
    store.create_turn({"turn-" + session, session, "done", 1, std::nullopt, std::nullopt});
    for (int i = 0; i < rows; ++i) {
      auto m = message(session + "-" + std::to_string(i), i + 1);
      m.session_id = session;
      m.turn_id = "turn-" + session;
      m.metadata_json = json{{"n", i}, {"session", session}, {"pad", std::string(2000, 'y')}}.dump();
      store.append_message(m);
    }
  };
  struct Case {
    std::string session;
    int rows;
    bool remembered;
  };
  for (const Case& c : {Case{"ses-long", 400, false}, Case{"ses-short", 20, true}}) {
    fill(c.session, c.rows);
    const std::size_t before = remembered_metadata_bytes();
    const auto first = store.list_active_messages(c.session);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(c.rows)) << c.session;
    EXPECT_EQ(remembered_metadata_bytes() > before, c.remembered) << c.session;
    EXPECT_EQ(store.list_active_messages(c.session), first) << c.session;
  }
}

TEST_F(MessagesTest, UserMessageLookupIgnoresSurroundingSpace) {
  EXPECT_FALSE(store.has_messages("ses-m"));
  auto m = message("u", 1);
  m.content = "word\n";
  store.append_message(m);
  EXPECT_TRUE(store.has_messages("ses-m"));
  EXPECT_TRUE(store.has_user_message("ses-m", "  word "));
  EXPECT_FALSE(store.has_user_message("ses-m", "other"));
}

TEST_F(MessagesTest, CompactionConflictChangesNothing) {
  store.append_message(message("m1", 1));
  CompactionCommit commit;
  commit.session_id = "ses-m";
  commit.expected_latest_turn_id = "turn-old";
  commit.deactivated_message_ids = {"m1"};
  EXPECT_EQ(error_of([&] { store.commit_compaction(commit); }),
            "[CONFLICT] session advanced past expected turn turn-old (latest: turn-0)");
  EXPECT_EQ(store.list_active_messages("ses-m").size(), 1u);
  EXPECT_TRUE(store.list_compactions("ses-m").empty());
  commit.session_id = "ses-turnless";
  EXPECT_EQ(error_of([&] { store.commit_compaction(commit); }),
            "[CONFLICT] session advanced past expected turn turn-old (latest: <none>)");
}

TEST_F(MessagesTest, CheckpointGoesBeforeTheActiveWindow) {
  auto conn_ = conn();
  conn_->exec(
      "INSERT INTO messages (id, session_id, role, content, created_at_unix_ms, seq) VALUES "
      "('old', 'ses-m', 'user', 'x', 500, 4), ('first', 'ses-m', 'user', 'y', 1000, 5), "
      "('next', 'ses-m', 'user', 'z', 1100, 6);");
  CompactionCommit commit;
  commit.session_id = "ses-m";
  commit.deactivated_message_ids = {"old"};
  commit.checkpoint = message("msg-ckpt-1", 5000);
  commit.checkpoint->session_id = "ignored";
  auto result = store.commit_compaction(commit);
  EXPECT_TRUE(std::regex_match(result.compaction_id, std::regex("cmp-[0-9a-f]{16}")));
  EXPECT_EQ(result.checkpoint_message_id, "msg-ckpt-1");
  EXPECT_EQ(result.deactivated_messages, 1u);
  {
    auto s = conn_->prepare(
        "SELECT seq, created_at_unix_ms, session_id, compaction_id FROM messages WHERE id = 'msg-ckpt-1'");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.get<std::int64_t>(0), 4);
    EXPECT_EQ(s.get<std::int64_t>(1), 999);
    EXPECT_EQ(s.get<std::string>(2), "ses-m");
    EXPECT_EQ(s.get<std::string>(3), result.compaction_id);
  }

  // Nothing active left: the next free position and the checkpoint's own time.
  CompactionCommit all;
  all.session_id = "ses-m";
  all.compaction_id = "cmp-fixed";
  all.deactivated_message_ids = {"msg-ckpt-1", "first", "next"};
  all.checkpoint = message("msg-ckpt-2", 4242);
  EXPECT_EQ(store.commit_compaction(all).compaction_id, "cmp-fixed");
  auto s2 = conn_->prepare("SELECT seq, created_at_unix_ms FROM messages WHERE id = 'msg-ckpt-2'");
  ASSERT_TRUE(s2.step());
  EXPECT_EQ(s2.get<std::int64_t>(0), 7);
  EXPECT_EQ(s2.get<std::int64_t>(1), 4242);
}

TEST_F(MessagesTest, RetiringStripsImagePayloadsOnly) {
  const std::string with_images =
      R"({"_modelReplayMessages":[{"role":"user","content":"see","images":[{"mediaType":"image/png","dataBase64":"QUJD"}]}],"images":[{"dataBase64":"WFla","name":"a"}]})";
  const std::string plain = R"({ "z": 1,  "a": [1, 2] })";
  store.append_message(message("img", 1, "user", with_images));
  store.append_message(message("plain", 2, "user", plain));
  CompactionCommit commit;
  commit.session_id = "ses-m";
  commit.deactivated_message_ids = {"img", "plain"};
  store.commit_compaction(commit);
  auto c = conn();
  auto img = json::parse(c->query_value<std::string>("SELECT metadata_json FROM messages WHERE id = 'img'"));
  EXPECT_EQ(img["_modelReplayMessages"][0]["images"][0]["dataBase64"], "");
  EXPECT_EQ(img["images"][0], (json{{"dataBase64", ""}, {"name", "a"}}));
  EXPECT_EQ(c->query_value<std::string>("SELECT metadata_json FROM messages WHERE id = 'plain'"), plain);
}

TEST_F(MessagesTest, RewritesMergeMetadataAndKeepReplay) {
  auto m = message("w", 1, "assistant", std::string(R"({"old":true})"));
  m.model_replay_messages = {json{{"role", "user"}, {"content", "r"}}};
  store.append_message(m);
  CompactionCommit commit;
  commit.session_id = "ses-m";
  auto rewritten = message("w", 1, "assistant", std::string(R"({"new":1})"));
  rewritten.content = "shorter";
  commit.rewritten_messages = {rewritten, message("absent", 1)};
  EXPECT_EQ(store.commit_compaction(commit).updated_messages, 1u);
  auto row = store.list_active_messages("ses-m")[0];
  EXPECT_EQ(row.content, "shorter");
  auto meta = json::parse(*row.metadata_json);
  EXPECT_EQ(meta["new"], 1);
  EXPECT_FALSE(meta.contains("old"));
  EXPECT_EQ(row.model_replay_messages, m.model_replay_messages);
}

TEST_F(MessagesTest, TokenMetadataOfTheNewestAssistantMessage) {
  // Replay content sizes: 900 characters -> 300 tokens (tool); 2700 -> 900 (history).
  json replay = json::array({json{{"role", "tool"}, {"content", std::string(900, 'x')}},
                             json{{"role", "user"}, {"content", std::string(2700, 'y')}}});
  store.append_message(message(
      "prev", 1, "assistant",
      json{{"systemTokens", 2000}, {"referenceTokens", 500}, {"modelId", "mx"}, {"capacityTokens", 128000}}.dump()));
  store.append_message(message("ctx", 2, "user", json{{"_modelReplayMessages", replay}}.dump()));
  store.append_message(message("last", 3, "assistant", std::string(R"({"keep":"me"})")));
  CompactionCommit commit;
  commit.session_id = "ses-m";
  commit.compaction_id = "cmp-t";
  commit.after_tokens = 10000;
  commit.created_at_unix_ms = 777;
  store.commit_compaction(commit);
  auto meta = [&](const char* id) {
    return json::parse(conn()->query_value<std::string>("SELECT metadata_json FROM messages WHERE id = ?1", id));
  };
  auto last = meta("last");
  EXPECT_EQ(last["toolTokens"], 1875);
  EXPECT_EQ(last["historyTokens"], 5625);
  EXPECT_EQ(last["systemTokens"], 2000);
  EXPECT_EQ(last["referenceTokens"], 500);
  EXPECT_EQ(last["lastPromptTokens"], 10000);
  EXPECT_EQ(last["completionTokens"], 0);
  EXPECT_EQ(last["compactedAtUnixMs"], 777);
  EXPECT_EQ(last["compactionId"], "cmp-t");
  EXPECT_EQ(last["modelId"], "mx");
  EXPECT_EQ(last["capacityTokens"], 128000);
  EXPECT_EQ(last["keep"], "me");
  EXPECT_EQ(meta("prev")["toolTokens"], 1875) << "the token source is refreshed too";
}

TEST_F(MessagesTest, CompactionListsAndRecentAcrossDatabases) {
  auto commit_at = [&](SqliteSessionStore& s, const std::string& session, const std::string& id, std::int64_t at) {
    CompactionCommit c;
    c.session_id = session;
    c.compaction_id = id;
    c.trigger_kind = "manual";
    c.strategy_used = "shake";
    c.before_tokens = 10;
    c.created_at_unix_ms = at;
    s.commit_compaction(c);
  };
  commit_at(store, "ses-m", "c1", 1);
  commit_at(store, "ses-m", "c5", 5);
  auto list = store.list_compactions("ses-m");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "c5");
  EXPECT_EQ(list[0].trigger_kind, "manual");
  EXPECT_EQ(list[0].before_tokens, 10u);

  SqliteSessionStore agents{SessionDbLocation{dir.path(), std::nullopt}};
  SqliteSessionStore a{SessionDbLocation{dir.path(), agent_session_db_path(dir.path(), "agt_a")}};
  SqliteSessionStore b{SessionDbLocation{dir.path(), agent_session_db_path(dir.path(), "agt_b")}};
  commit_at(a, "s1", "a5", 5);
  commit_at(a, "s1", "a1", 1);
  commit_at(b, "s2", "b4", 4);
  commit_at(b, "s2", "b2", 2);
  {
    fs::create_directories(fs::path(agent_session_db_path(dir.path(), "agt_c")).parent_path());
    sqlite::Connection::open(agent_session_db_path(dir.path(), "agt_c"), {.create = true}).exec("CREATE TABLE x (a);");
  }
  std::vector<std::int64_t> times;
  for (const auto& r : agents.list_recent_compactions(3)) times.push_back(r.created_at_unix_ms);
  EXPECT_EQ(times, (std::vector<std::int64_t>{5, 4, 2}));
}

TEST_F(MessagesTest, GcRemovesOldRetiredMessagesOutsideRecentCompactions) {
  auto c = conn();
  c->exec(
      "INSERT INTO messages (id, session_id, role, content, created_at_unix_ms, seq, is_active, compaction_id) VALUES "
      "('gone-1', 'ses-m', 'user', 'x', 1, 1, 0, 'cmp-old'), ('gone-2', 'ses-m', 'user', 'x', 2, 2, 0, NULL),"
      "('kept-recent', 'ses-m', 'user', 'x', 3, 3, 0, 'cmp-new'), ('active', 'ses-m', 'user', 'x', 4, 4, 1, NULL);"
      "INSERT INTO session_compactions (id, session_id, trigger_kind, strategy_used, before_tokens, after_tokens, "
      "evicted_count, pinned_count, shaken_count, duration_ms, created_at_unix_ms) VALUES "
      "('cmp-old', 'ses-m', 'a', 'b', 0, 0, 0, 0, 0, 0, 10), ('cmp-new', 'ses-m', 'a', 'b', 0, 0, 0, 0, 0, 0, 20);");
  StorageGcConfig config;
  config.max_db_size_mb = 1024;
  config.retention_days = 1;
  config.batch_delete_limit = 1;
  config.incremental_vacuum_pages = 100;
  config.min_retain_recent_compactions = 1;
  EXPECT_EQ(store.gc_inactive_messages(config, false, false), (MessageGcReport{.dry_run = false}));
  auto dry = store.gc_inactive_messages(config, true, true);
  EXPECT_EQ(dry.candidate_messages, 2u);
  EXPECT_EQ(dry.deleted_messages, 0u);
  EXPECT_EQ(dry.databases_scanned, 1u);
  auto report = store.gc_inactive_messages(config, false, true);  // forced although the file is small
  EXPECT_EQ(report.deleted_messages, 2u);
  EXPECT_EQ(report.candidate_messages, 2u);
  EXPECT_EQ(report.databases_cleaned, 1u);
  EXPECT_GT(report.bytes_before, 0u);
  std::vector<std::string> left;
  auto s = c->prepare("SELECT id FROM messages ORDER BY id");
  while (s.step()) left.push_back(s.get<std::string>(0));
  EXPECT_EQ(left, (std::vector<std::string>{"active", "kept-recent"}));
}

// A reader takes a read's messages over only when nothing else holds them: a list the store
// remembers for the next turn stays whole.
TEST_F(MessagesTest, TakingAReadsMessagesLeavesTheRememberedListWhole) {
  const auto start = [&](int n) {
    StoredSessionMessage input = message("in-" + std::to_string(n), 100 * n);
    input.turn_id = "turn-" + std::to_string(n);
    ActiveMessagesRead read;
    read.messages = store.store_turn_start_and_list("ses-m", TurnRecord{*input.turn_id, "ses-m", "in_progress", 100 * n, {}, {}},
                                                    input, [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    return read;
  };
  ActiveMessagesRead first = start(1);
  ASSERT_GE(first.messages.use_count(), 2);  // remembered
  const std::vector<StoredSessionMessage> expected = store.list_active_messages("ses-m");
  EXPECT_EQ(take_active_messages(first), expected);
  EXPECT_FALSE(first.messages);
  ActiveMessagesRead second = start(2);
  const std::vector<StoredSessionMessage> both = store.list_active_messages("ses-m");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(*second.messages, both);

  ActiveMessagesRead alone;
  alone.messages = std::make_shared<std::vector<StoredSessionMessage>>(both);
  EXPECT_EQ(take_active_messages(alone), both);
  ActiveMessagesRead failed;
  failed.error = std::make_exception_ptr(std::runtime_error("x"));
  EXPECT_TRUE(take_active_messages(failed).empty());
}

// A turn's start gets the session's active messages exactly as a read gives them, however they
// were changed since the turn before; starts and ends of turns keep them without reading.
TEST_F(MessagesTest, TurnStartsGetTheActiveMessagesAsTheyAreWhateverChangedThem) {
  int n = 0;
  std::shared_ptr<const std::vector<StoredSessionMessage>> listed;
  const auto turn = [&](bool compare = true) {
    ++n;
    const std::string turn_id = "turn-" + std::to_string(n);
    StoredSessionMessage input = message("in-" + std::to_string(n), 100 * n);
    input.turn_id = turn_id;
    listed.reset();  // a list nobody holds is extended in place
    listed = store.store_turn_start_and_list("ses-m", TurnRecord{turn_id, "ses-m", "in_progress", 100 * n, {}, {}},
                                             input, [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    ASSERT_TRUE(listed);
    if (compare) {
      EXPECT_EQ(*listed, store.list_active_messages("ses-m"));
    }
    StoredSessionMessage answer = message("out-" + std::to_string(n), 100 * n + 1, "assistant",
                                          R"({"thought":"t","_modelReplayMessages":[{"role":"assistant","content":"r"}]})");
    answer.turn_id = turn_id;
    store.store_turn_end(turn_id, "completed", 100 * n + 1, answer);
  };
  turn();
  turn();
  ASSERT_EQ(listed->size(), 3u);
  // One still held is never changed: the next start works on a copy.
  const auto held = listed;
  const std::vector<StoredSessionMessage> as_handed_out = *held;
  turn();
  EXPECT_EQ(*held, as_handed_out);
  EXPECT_EQ(listed->size(), 5u);

  // A writer the process does not see (as another process would be) is not noticed: the next
  // start was served from memory.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("pinned/session.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE messages SET content = 'unseen' WHERE id = 'in-1'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  turn(false);
  EXPECT_EQ(listed->front().content, "content of in-1");
  EXPECT_EQ(store.list_active_messages("ses-m").front().content, "unseen");

  const auto other_session = [&] {
    auto other = store.create_session("o", std::nullopt);
    StoredSessionMessage m = message("elsewhere", 9);
    m.session_id = other.id;
    store.append_message(m);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"content rewritten on another connection",
       [&] { conn()->execute("UPDATE messages SET content = 'changed' WHERE id = 'in-2'"); }},
      {"a message put before others", [&] { store.insert_message_before("out-1", message("between", 5)); }},
      {"a message made inactive", [&] { conn()->execute("UPDATE messages SET is_active = 0 WHERE id = 'out-2'"); }},
      {"a message rewritten under its id", [&] { store.append_message(message("in-3", 7)); }},
      {"a change rolled back",
       [&] {
         auto c = conn();
         sqlite::Transaction tx(*c);
         c->execute("DELETE FROM messages");
       }},
      {"a message of another session in the database", other_session},
      {"nothing", [] {}},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    turn();  // compares with a read
  }
  EXPECT_EQ(listed->size(), 2u * n - 1);  // less the one made inactive, with the one put between

  // What is kept stays bounded: a session whose messages are too large is not kept at all.
  StoredSessionMessage large = message("large", 10'000);
  large.content.assign(2u << 20, 'x');
  store.append_message(large);
  turn();
  EXPECT_LE(remembered_history_size().first, 16u);
  EXPECT_LE(remembered_history_size().second, 4u << 20);
}

// A turn's answer too long to be kept in memory with its session is stored exactly as given
// (content and metadata bytes, replay messages folded in or not), and the history read after it
// (by a read, and by the next turn's start) holds it exactly.
TEST_F(MessagesTest, ALongAnswerIsStoredAsGivenAndReadBackWhole) {
  std::string reply = "答案 \"quoted\" \\ back\nslash\t\x01 é 😀 ";
  while (reply.size() < (3u << 20) / 2) reply += reply;
  ModelMessage call;
  call.role = "assistant";
  call.content = "读取 \"a\"";
  call.toolCalls = {ModelToolCall{"call-1", "read_file", R"({"path":"a \"b\".txt","n":1})"}};
  ModelMessage result;
  result.role = "tool";
  result.content = "内容\n";
  result.toolCallId = "call-1";
  const json parts = json::array({{{"type", "reasoning"}, {"text", "思考"}},
                                  {{"type", "tool"}, {"callId", "call-1"}, {"name", "read_file"}},
                                  {{"type", "text"}, {"text", reply}}});
  const std::string metadata =
      json{{"thought", "思考"}, {"orderedParts", parts}, {"finishReason", "stop"}, {"referencedResources", json::array()}}
          .dump();
  struct Case {
    const char* name;
    std::vector<json> replay;
  };
  const Case cases[] = {
      {"metadata as held", {}},
      {"replay messages folded in", {vq::json::to_value(call), vq::json::to_value(result)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string turn_id = "turn-long-" + std::to_string(n);
    StoredSessionMessage input = message("ask-" + std::to_string(n), 1000 * n);
    input.turn_id = turn_id;
    auto listed = store.store_turn_start_and_list("ses-m", TurnRecord{turn_id, "ses-m", "in_progress", 1000 * n, {}, {}},
                                                  input, [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    ASSERT_TRUE(listed);
    StoredSessionMessage answer = message("long-" + std::to_string(n), 1000 * n + 1, "assistant", metadata);
    answer.turn_id = turn_id;
    answer.content = reply;
    answer.model_replay_messages = c.replay;
    store.store_turn_end(turn_id, "completed", 1000 * n + 1, answer);

    auto stmt = conn()->prepare("SELECT content, metadata_json FROM messages WHERE id = ?1");
    stmt.bind_all(answer.id);
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.get<std::string>(0), reply);
    EXPECT_EQ(stmt.get<std::optional<std::string>>(1), metadata_for_write(answer));
    if (c.replay.empty()) {
      EXPECT_EQ(stmt.get<std::optional<std::string>>(1), metadata);
    }

    const auto read = store.list_active_messages("ses-m");
    ASSERT_FALSE(read.empty());
    const StoredSessionMessage& last = read.back();
    EXPECT_EQ(last.id, answer.id);
    EXPECT_EQ(last.content, reply);
    EXPECT_EQ(last.metadata_json, to_compact_json(json::parse(metadata)));
    EXPECT_EQ(last.model_replay_messages, c.replay);

    StoredSessionMessage next = message("after-" + std::to_string(n), 1000 * n + 2);
    next.turn_id = "turn-after-" + std::to_string(n);
    listed = store.store_turn_start_and_list(
        "ses-m", TurnRecord{*next.turn_id, "ses-m", "in_progress", 1000 * n + 2, {}, {}}, next,
        [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, store.list_active_messages("ses-m"));
    ASSERT_GE(listed->size(), 2u);
    EXPECT_EQ((*listed)[listed->size() - 2], last);
  }
}

}  // namespace
}  // namespace vq::session
