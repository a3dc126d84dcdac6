// The idle-compaction seed read in one pass per database must pick, for every session that is
// not archived, the same message as walking the session's messages from the newest, and the
// session's latest turn.
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/sqlite_test_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vq::session {
namespace {

using vq::testing::SqliteTestDir;

struct SeedMessage {
  std::string role;
  std::optional<std::string> metadata;
};

struct SeedCase {
  std::string name;
  std::vector<SeedMessage> messages;  // oldest first, each in a turn of its own
  std::optional<std::size_t> expected;  // index of the message the seed reads
  bool archived = false;
  bool legacy_positions = false;  // every message without a stored position (an upgraded database)
};

constexpr const char* kFull = R"({"modelId":"m-1","lastPromptTokens":1200,"providerName":"p-1"})";

std::vector<SeedCase> seed_cases() {
  return {
      {"newest answer", {{"user", std::nullopt}, {"assistant", kFull}}, 1},
      {"newer answer without a size", {{"assistant", kFull}, {"user", std::nullopt}, {"assistant", R"({"x":1})"}}, 0},
      {"sizes that do not count",
       {{"assistant", R"({"lastPromptTokens":40,"modelId":"old"})"},
        {"assistant", R"({"lastPromptTokens":0})"},
        {"assistant", R"({"lastPromptTokens":-3})"},
        {"assistant", R"({"lastPromptTokens":"12"})"},
        {"assistant", R"({"lastPromptTokens":2.5})"},
        {"assistant", "not json"},
        {"assistant", R"([1,2])"}},
       0},
      {"no model or provider", {{"assistant", R"({"lastPromptTokens":7,"modelId":5,"providerName":""})"}}, 0},
      {"no size anywhere", {{"user", std::nullopt}, {"assistant", R"({"modelId":"m"})"}}, std::nullopt},
      {"no messages", {}, std::nullopt},
      {"archived", {{"assistant", kFull}}, std::nullopt, true},
      {"upgraded database", {{"assistant", kFull}, {"assistant", R"({"lastPromptTokens":9})"}, {"user", std::nullopt}},
       1, false, true},
  };
}

TEST(IdleSeedRows, AgreeWithWalkingEachSession) {
  SqliteTestDir dir;
  const std::string db = dir.file("pinned/session.db");
  SqliteSessionStore store{SessionDbLocation{dir.path(), db}};
  const auto cases = seed_cases();
  std::int64_t clock = 1000;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::string session = "ses-" + std::to_string(c);
    store.create_turn({"turn-" + std::to_string(c) + "-first", session, "done", clock++, std::nullopt, std::nullopt});
    for (std::size_t i = 0; i < cases[c].messages.size(); ++i) {
      const std::string turn = "turn-" + std::to_string(c) + "-" + std::to_string(i);
      store.create_turn({turn, session, "done", clock++, std::nullopt, std::nullopt});
      StoredSessionMessage m;
      m.id = "msg-" + std::to_string(c) + "-" + std::to_string(i);
      m.session_id = session;
      m.turn_id = turn;
      m.role = cases[c].messages[i].role;
      m.content = "text";
      m.metadata_json = cases[c].messages[i].metadata;
      m.created_at_unix_ms = clock++;
      store.append_message(m);
    }
    // The latest turn has no message yet: the seed names it all the same.
    store.create_turn({"turn-" + std::to_string(c) + "-latest", session, "done", clock++, std::nullopt, std::nullopt});
    auto conn = open_session_db_connection(db);
    if (cases[c].archived) conn->execute("UPDATE sessions SET archived = 1 WHERE id = ?1", session);
    if (cases[c].legacy_positions) conn->execute("UPDATE messages SET seq = NULL WHERE session_id = ?1", session);
  }

  const auto rows = store.idle_seed_rows();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    const std::string session = "ses-" + std::to_string(c);
    const IdleSeedRow* row = nullptr;
    for (const auto& r : rows) row = r.session_id == session ? &r : row;
    if (!cases[c].expected) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    auto walked = newest_prompt_size(store.list_session_messages(session));
    ASSERT_TRUE(walked.has_value());
    const auto& picked = store.list_session_messages(session);
    std::int64_t expected_at = 0;
    for (const auto& m : picked)
      if (m.id == "msg-" + std::to_string(c) + "-" + std::to_string(*cases[c].expected)) expected_at = m.created_at_unix_ms;
    EXPECT_EQ(row->created_at_unix_ms, expected_at);
    EXPECT_EQ(row->created_at_unix_ms, walked->created_at_unix_ms);
    EXPECT_EQ(row->prompt_tokens, walked->prompt_tokens);
    EXPECT_EQ(row->model_id, walked->model_id);
    EXPECT_EQ(row->provider, walked->provider);
    EXPECT_EQ(row->turn_id, "turn-" + std::to_string(c) + "-latest");
    EXPECT_EQ(row->turn_id, store.latest_turn_id(session).value_or(""));
  }
  // The first case's fields as read.
  const auto first = std::find_if(rows.begin(), rows.end(), [](const IdleSeedRow& r) { return r.session_id == "ses-0"; });
  ASSERT_NE(first, rows.end());
  EXPECT_EQ(first->prompt_tokens, 1200u);
  EXPECT_EQ(first->model_id, "m-1");
  EXPECT_EQ(first->provider, std::optional<std::string>("p-1"));
  EXPECT_EQ(first->project_id, std::nullopt);
}

}  // namespace
}  // namespace vq::session
