#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/sqlite_session_repository/message_rows.hpp"
#include "infra/sqlite_session_repository/session_busy.hpp"

namespace vq::session {
namespace {

using nlohmann::json;

sqlite::Connection memory_db() { return sqlite::Connection::open(":memory:", {.create = true}); }

TEST(RowDecoding, CompactionRowClampsCountsAndReadsOptionalTime) {
  auto db = memory_db();
  auto row = db.prepare(
      "SELECT 'c', 's', 'auto', 'shake', -5, 10, -1, 2, 3, 4, 'pre', NULL, 99");
  ASSERT_TRUE(row.step());
  auto c = decode_compaction_row(row);
  EXPECT_EQ(c.before_tokens, 0u);
  EXPECT_EQ(c.after_tokens, 10u);
  EXPECT_EQ(c.evicted_count, 0u);
  EXPECT_EQ(c.pinned_count, 2u);
  EXPECT_EQ(c.distilled_at_unix_ms, std::nullopt);
  EXPECT_EQ(c.created_at_unix_ms, 99);
}

TEST(RowDecoding, TurnRowNeedsItsRequiredColumns) {
  auto db = memory_db();
  auto ok = db.prepare("SELECT 't', 's', 'done', 5, NULL, '{\"a\":1}'");
  ASSERT_TRUE(ok.step());
  EXPECT_EQ(decode_turn_row(ok), (TurnRecord{"t", "s", "done", 5, std::nullopt, std::string(R"({"a":1})")}));
  auto bad = db.prepare("SELECT 't', 's', NULL AS status, 5, NULL, NULL");
  ASSERT_TRUE(bad.step());
  try {
    decode_turn_row(bad);
    FAIL();
  } catch (const sqlite::SqliteError& e) {
    EXPECT_STREQ(e.what(), "Invalid column type Null at index: 2, name: status");
  }
}

TEST(RowDecoding, ModelMessageShapes) {
  struct Case {
    const char* text;
    std::optional<const char*> canonical;  // none: not a model message
  };
  for (auto c : {
           Case{R"({"role":"user","content":"hi"})", R"({"content":"hi","role":"user"})"},
           Case{R"(["assistant","ok"])", R"({"content":"ok","role":"assistant"})"},
           Case{R"(["a","b",[],[],null,null,null,"extra"])", std::nullopt},
           Case{R"({"role":"user"})", std::nullopt},
           Case{R"({"role":"user","content":3})", std::nullopt},
           Case{R"({"role":"user","content":"x","images":null})", std::nullopt},
           Case{R"({"role":"user","content":"x","images":[],"tool_calls":[1],"name":null})",
                R"({"content":"x","role":"user"})"},
           Case{R"({"role":"assistant","content":"","toolCalls":[{"id":"1","name":"n","arguments":{}}]})", std::nullopt},
           Case{R"({"role":"assistant","content":"","replayState":{"providerInstanceId":"p","modelId":"m","wireProtocol":"w"}})",
                std::nullopt},
       }) {
    auto read = read_replay_message(json::parse(c.text));
    if (c.canonical)
      EXPECT_EQ(read, json::parse(*c.canonical)) << c.text;
    else
      EXPECT_EQ(read, std::nullopt) << c.text;
  }
}

TEST(RowDecoding, SmallHelpers) {
  EXPECT_EQ(json_text_length(json{{"a", 1}}), 7u);
  struct Case {
    SessionBusyStats stats;
    bool busy;
  };
  for (const auto& c : {Case{{}, false}, Case{{std::string("waiting_lease"), 0, 0}, true},
                        Case{{std::string("idle"), 0, 0}, false}, Case{{std::nullopt, 1, 0}, true},
                        Case{{std::nullopt, 0, 2}, true}}) {
    EXPECT_EQ(session_stats_are_busy(c.stats), c.busy);
  }
}

}  // namespace
}  // namespace vq::session
