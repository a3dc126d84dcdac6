#include "infra/sqlite_session_repository/history_page.hpp"

#include "infra/sqlite_session_repository/history_slim.hpp"
#include "infra/sqlite_session_repository/message_rows.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/sqlite_test_dir.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq::session {
namespace {

using nlohmann::json;
using vq::testing::SqliteTestDir;

using vq::test::error_of;

class HistoryPageTest : public ::testing::Test {
 protected:
  SqliteTestDir dir;
  SqliteSessionStore store{SessionDbLocation{dir.path(), dir.file("s/session.db")}};

  void SetUp() override { store.create_turn({"turn-0", "ses-h", "done", 0, std::nullopt, std::nullopt}); }

  void add(const std::string& id, std::int64_t at, std::string role = "user", std::string content = "hello",
           std::optional<std::string> metadata = std::nullopt, std::optional<std::string> turn = std::nullopt) {
    StoredSessionMessage m;
    m.id = id;
    m.session_id = "ses-h";
    m.role = std::move(role);
    m.content = std::move(content);
    m.metadata_json = std::move(metadata);
    m.turn_id = std::move(turn);
    m.created_at_unix_ms = at;
    store.append_message(m);
  }
  HistoryPage page(std::optional<std::uint32_t> limit, std::optional<std::string> cursor = std::nullopt) {
    return store.history_page(HistoryPageRequest{"ses-h", limit, std::move(cursor)});
  }
  static std::vector<std::string> ids(const HistoryPage& p) {
    std::vector<std::string> out;
    for (const auto& m : p.messages) out.push_back(m.id);
    return out;
  }
  std::int64_t rowid_of(const std::string& id) {
    return open_session_db_connection(dir.file("s/session.db"))
        ->query_value<std::int64_t>("SELECT rowid FROM messages WHERE id = ?1", id);
  }
};

TEST_F(HistoryPageTest, WalksBackWithCursors) {
  for (int i = 1; i <= 5; ++i) add("m" + std::to_string(i), i);
  auto first = page(2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"m4", "m5"}));
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.next_cursor, "4:" + std::to_string(rowid_of("m4")));
  auto second = page(2, "  " + *first.next_cursor + " ");
  EXPECT_EQ(ids(second), (std::vector<std::string>{"m2", "m3"}));
  auto third = page(2, second.next_cursor);
  EXPECT_EQ(ids(third), (std::vector<std::string>{"m1"}));
  EXPECT_FALSE(third.has_more);
  EXPECT_EQ(third.next_cursor, std::nullopt);
  EXPECT_EQ(first.messages[1].metadata_json, R"({"isActive":true})");
}

TEST_F(HistoryPageTest, UnpositionedRowsSortAsZero) {
  // Rows written by an older version may lack positions; they sort first (as position 0).
  add("m1", 1);
  add("m2", 2);
  open_session_db_connection(dir.file("s/session.db"))->exec("UPDATE messages SET seq = NULL WHERE id = 'm2'");
  EXPECT_EQ(ids(page(std::nullopt)), (std::vector<std::string>{"m2", "m1"}));
  auto newest = page(1);
  EXPECT_EQ(ids(newest), std::vector<std::string>{"m1"});
  EXPECT_EQ(ids(page(1, newest.next_cursor)), std::vector<std::string>{"m2"});
}

TEST_F(HistoryPageTest, PageSizeLimits) {
  for (int i = 1; i <= 250; ++i) add("m" + std::to_string(i), i);
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t size;
  };
  for (auto c : {Case{std::nullopt, 200}, Case{0, 1}, Case{500, 200}, Case{7, 7}}) {
    auto p = page(c.limit);
    EXPECT_EQ(p.messages.size(), c.size);
    EXPECT_TRUE(p.has_more);
    EXPECT_EQ(p.messages.back().id, "m250");
  }
}

TEST_F(HistoryPageTest, CursorErrors) {
  struct Case {
    const char* cursor;
    const char* error;
  };
  for (auto c : {Case{"12", "[INVALID_ARGUMENT] history cursor '12' must be '<seq>:<rowid>'"},
                 Case{" x:1 ", "[INVALID_ARGUMENT] history cursor 'x:1' has a non-integer seq"},
                 Case{"1:", "[INVALID_ARGUMENT] history cursor '1:' is missing its rowid"},
                 Case{"1:y", "[INVALID_ARGUMENT] history cursor '1:y' has a non-integer rowid"},
                 Case{"x:", "[INVALID_ARGUMENT] history cursor 'x:' has a non-integer seq"},
                 Case{"+:1", "[INVALID_ARGUMENT] history cursor '+:1' has a non-integer seq"},
                 Case{"+-1:1", "[INVALID_ARGUMENT] history cursor '+-1:1' has a non-integer seq"},
                 Case{"1:++2", "[INVALID_ARGUMENT] history cursor '1:++2' has a non-integer rowid"},
                 Case{"1: 2", "[INVALID_ARGUMENT] history cursor '1: 2' has a non-integer rowid"}}) {
    EXPECT_EQ(error_of([&] { page(10, std::string(c.cursor)); }), c.error);
  }
  EXPECT_EQ(parse_history_cursor(" -3:17 "), (std::pair<std::int64_t, std::int64_t>{-3, 17}));
  // Either number may carry its sign, as any signed integer's text may.
  EXPECT_EQ(parse_history_cursor("+3:+17"), (std::pair<std::int64_t, std::int64_t>{3, 17}));
}

TEST_F(HistoryPageTest, CheckpointsAndSnapshotsAreHidden) {
  add("shown-1", 1);
  add("msg-ckpt-abc", 2, "assistant");
  add("flagged", 3, "assistant", "x", std::string(R"({"checkpoint":true})"));
  add("snapshot", 4, "user", " \n<context_snapshot>state</context_snapshot>\n ");
  add("checkpoint-block", 5, "user", "<context_checkpoint>c</context_checkpoint>");
  add("string-flag", 6, "assistant", "x", std::string(R"({"checkpoint":"true"})"));
  add("assistant-snapshot", 7, "assistant", "<context_snapshot>s</context_snapshot>");
  EXPECT_EQ(ids(page(std::nullopt)), (std::vector<std::string>{"shown-1", "string-flag", "assistant-snapshot"}));
}

TEST_F(HistoryPageTest, TurnStatusesAndOverlay) {
  store.create_turn({"turn-1", "ses-h", "running", 1, std::nullopt, std::string(R"({"modelId":"m"})")});
  add("a", 2, "assistant", "hi", std::nullopt, std::string("turn-1"));
  add("u", 3, "user", "yo", std::nullopt, std::string("turn-1"));
  auto p = page(std::nullopt);
  EXPECT_EQ(p.turn_statuses, (std::map<std::string, std::optional<std::string>>{{"turn-1", "running"}}));
  EXPECT_EQ(p.messages[0].metadata_json, R"({"isActive":true,"modelId":"m"})");
  EXPECT_EQ(p.messages[1].metadata_json, R"({"isActive":true})");
}

TEST_F(HistoryPageTest, RepeatedRequestsAreCachedUntilAWrite) {
  add("m1", 1);
  page(10);  // the first read may set the file up
  auto before = page(10);
  const auto hits = history_page_cache_hits();
  EXPECT_EQ(page(10), before);
  EXPECT_EQ(history_page_cache_hits(), hits + 1);
  // Any write to the database (here an in-place rewrite of the same size) reaches readers.
  add("m1", 1, "user", "HELLO");
  auto after = page(10);
  EXPECT_EQ(history_page_cache_hits(), hits + 1);
  EXPECT_EQ(after.messages[0].content, "HELLO");
}

// The caches are bounded by bytes as well as entries: pages of large messages keep them
// within their budgets, and a page larger than the whole budget is read again, not kept.
TEST_F(HistoryPageTest, CachesStayWithinTheirByteBudgets) {
  clear_history_caches();
  const std::size_t big = kHistoryPageCacheBytes / 6;  // a few messages fill the page budget
  for (int i = 1; i <= 24; ++i) add("m" + std::to_string(i), i, "assistant", std::string(big, 'a' + i % 26));
  for (std::uint32_t limit = 1; limit <= 4; ++limit) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      std::optional<std::string> cursor;
      do {
        auto p = page(limit, cursor);
        cursor = p.next_cursor;
        EXPECT_LE(history_page_cache_bytes(), kHistoryPageCacheBytes);
        EXPECT_LE(history_row_cache_bytes(), kHistoryRowCacheBytes);
      } while (cursor);
    }
  }
  EXPECT_GT(history_page_cache_bytes(), 0u);

  // Seven messages of a sixth of the budget each: the page is larger than the budget.
  const auto oversized = page(7);
  ASSERT_EQ(oversized.messages.size(), 7u);
  const auto hits = history_page_cache_hits();
  EXPECT_EQ(page(7), oversized);
  EXPECT_EQ(history_page_cache_hits(), hits);
  // A small page is still served from the cache.
  page(1);
  page(1);
  EXPECT_EQ(history_page_cache_hits(), hits + 1);
}

TEST_F(HistoryPageTest, SlimsLargeToolOutputs) {
  json diag = json::array({json{{"name", "t"}, {"output", std::string(20000, 'a') + std::string(0, 'x')}}});
  std::string output = std::string(12288, 'h') + std::string(3616, 'm') + std::string(4096, 't');
  diag[0]["output"] = output;
  add("a", 1, "assistant", "x", json{{"toolDiagnostics", diag}}.dump());
  auto meta = json::parse(*page(std::nullopt).messages[0].metadata_json);
  EXPECT_EQ(meta["toolDiagnostics"][0]["output"],
            std::string(12288, 'h') + "\n… [历史展示已省略 3616 字节] …\n" + std::string(4096, 't'));
  EXPECT_EQ(meta["isActive"], true);
}

// The page read as plainly as it can be: one query over every column of the visible rows, in
// page order, each row decoded on its own. The store's page (two queries in one snapshot,
// cached rows and pages, batched text reads) must always be the same.
HistoryPage plain_page(const std::string& db, const std::string& session, std::uint32_t limit,
                       std::optional<std::pair<std::int64_t, std::int64_t>> cursor) {
  auto conn = open_session_db_connection(db);
  auto stmt = conn->prepare(
      "SELECT m.id, m.session_id, m.turn_id, m.role, m.content, m.metadata_json, m.created_at_unix_ms,\n"
      "       t.metadata_json, m.is_active, t.status, COALESCE(m.seq, 0), m.rowid\n"
      "FROM messages m LEFT JOIN turns t ON m.turn_id = t.id\n"
      "WHERE m.session_id = ?1\n"
      "  AND (?2 IS NULL OR COALESCE(m.seq, 0) < ?2 OR (COALESCE(m.seq, 0) = ?2 AND m.rowid < ?3))\n"
      "  AND CASE\n"
      "        WHEN m.id LIKE 'msg-ckpt-%' THEN 1\n"
      "        WHEN (CASE WHEN m.metadata_json IS NOT NULL AND json_valid(m.metadata_json)\n"
      "                   THEN json_type(m.metadata_json, '$.checkpoint') IS 'true' ELSE 0 END) = 1 THEN 1\n"
      "        WHEN m.role = 'user' AND (\n"
      "             TRIM(m.content, char(9, 10, 13, 32)) GLOB '<context_snapshot>*</context_snapshot>'\n"
      "             OR TRIM(m.content, char(9, 10, 13, 32)) GLOB '<context_checkpoint>*</context_checkpoint>') THEN 1\n"
      "        ELSE 0 END = 0\n"
      "ORDER BY COALESCE(m.seq, 0) DESC, m.rowid DESC LIMIT ?4");
  stmt.bind(1, session);
  if (cursor)
    stmt.bind(2, cursor->first).bind(3, cursor->second);
  else
    stmt.bind(2, nullptr).bind(3, nullptr);
  stmt.bind(4, static_cast<std::int64_t>(limit) + 1);
  HistoryPage page;
  std::vector<std::pair<std::int64_t, std::int64_t>> positions;
  while (stmt.step()) {
    if (positions.size() == limit) {
      page.has_more = true;
      break;
    }
    MessageRow row;
    row.id = stmt.get<std::string>(0);
    row.session_id = stmt.get<std::string>(1);
    row.turn_id = stmt.get<std::optional<std::string>>(2);
    row.role = stmt.get<std::string>(3);
    row.content = stmt.get<std::string>(4);
    row.metadata_json = stmt.get<std::optional<std::string>>(5);
    row.created_at_unix_ms = stmt.get<std::int64_t>(6);
    row.turn_metadata_json = stmt.get<std::optional<std::string>>(7);
    const auto active = stmt.get<std::optional<std::int64_t>>(8);
    row.seq = stmt.get<std::int64_t>(10);
    if (row.turn_id) page.turn_statuses.try_emplace(*row.turn_id, stmt.get<std::optional<std::string>>(9));
    positions.emplace_back(row.seq, stmt.get<std::int64_t>(11));
    page.messages.push_back(decode_message_row(row, !active || *active != 0, true));
  }
  std::reverse(page.messages.begin(), page.messages.end());
  if (page.has_more && !positions.empty())
    page.next_cursor = std::to_string(positions.back().first) + ":" + std::to_string(positions.back().second);
  return page;
}

TEST_F(HistoryPageTest, PagesMatchAPlainReadOfTheRowsThroughEditsDeletionsAndCompactions) {
  const std::string db = dir.file("s/session.db");
  store.create_turn({"turn-ok", "ses-h", "completed", 1, std::nullopt, std::string(R"({"modelId":"m","x":1})")});
  store.create_turn({"turn-bad", "ses-h", "failed", 2, std::nullopt, std::nullopt});
  const json diag = json::array({json{{"name", "t"}, {"output", std::string(20000, 'o')}}});
  const json replay = json::array({json{{"role", "tool"}, {"content", std::string(20000, 'r')}}});
  for (int i = 1; i <= 60; ++i) {
    const std::string id = "m" + std::to_string(i);
    switch (i % 10) {
      case 0: add("msg-ckpt-" + id, i, "user", "<context_checkpoint>c</context_checkpoint>"); break;
      case 1: add(id, i, "assistant", "a" + id, json{{"toolDiagnostics", diag}}.dump(), std::string("turn-ok")); break;
      case 2: add(id, i, "user", " <context_snapshot>s</context_snapshot> ", std::nullopt, std::string("turn-ok")); break;
      case 3: add(id, i, "assistant", "b" + id, json{{"_modelReplayMessages", replay}}.dump(), std::string("turn-bad")); break;
      case 4: add(id, i, "assistant", "c" + id, std::string(R"({"checkpoint":true})")); break;
      case 5: add(id, i, "tool", "é\t\"" + id, std::string("not json")); break;
      default: add(id, i, i % 2 ? "assistant" : "user", std::string(i * 7, 'x'), std::string(R"({"z":1,"a":[2]})"));
    }
  }
  const std::vector<std::uint32_t> limits = {3, 7, 1, 200, 2};
  auto walk_all = [&](const std::string& stage) {
    for (std::uint32_t limit : limits) {
      std::optional<std::string> cursor;
      int pages = 0;
      do {
        SCOPED_TRACE(stage + ", limit " + std::to_string(limit) + ", page " + std::to_string(pages));
        auto expected = plain_page(db, "ses-h", limit, cursor ? std::optional(parse_history_cursor(*cursor)) : std::nullopt);
        auto got = page(limit, cursor);
        ASSERT_EQ(got, expected);
        EXPECT_EQ(page(limit, cursor), expected);  // again, from the page cache
        cursor = got.next_cursor;
        ++pages;
      } while (cursor);
      EXPECT_GT(pages, 0);
    }
  };
  clear_history_caches();
  walk_all("fresh");
  walk_all("cached");

  auto conn = open_session_db_connection(db);
  add("m20", 20, "user", "edited in place");                                    // an edit
  conn->exec("DELETE FROM messages WHERE id IN ('m33', 'm47')");                 // deletions
  conn->exec("UPDATE messages SET is_active = 0, compaction_id = 'cmp-1' WHERE seq <= 25");  // a compaction
  add("msg-ckpt-cmp-1", 61, "user", "<context_checkpoint>summary</context_checkpoint>");
  conn->exec("UPDATE turns SET status = 'interrupted' WHERE id = 'turn-bad'");
  walk_all("after writes");
  conn->exec("UPDATE messages SET seq = 40 WHERE id IN ('m38', 'm39')");  // equal positions: the row id decides
  walk_all("equal positions");
  conn->exec("UPDATE messages SET seq = NULL WHERE id IN ('m8', 'm9')");  // rows without a position
  walk_all("unpositioned rows");
}

TEST(HistorySlim, ManyDiagnosticsShareTheBudget) {
  struct Case {
    std::size_t count;
    std::size_t limit;
  };
  for (auto c : {Case{40, 938}, Case{200, 256}}) {
    EXPECT_EQ(slim_entry_limit(c.count), c.limit);
    json diags = json::array();
    for (std::size_t i = 0; i < c.count; ++i)
      diags.push_back(json{{"output", std::string(5000, 'o')}, {"result", std::string(3000, 'r')}, {"status", "ok"}});
    slim_tool_diagnostics(diags);
    for (const auto& d : diags) {
      EXPECT_LE(d["output"].get_ref<const std::string&>().size(), c.limit);
      EXPECT_LE(d["result"].get_ref<const std::string&>().size(), c.limit);
      EXPECT_EQ(d["status"], "ok");
    }
  }
}

TEST(HistorySlim, TruncationKeepsUtf8AndFits) {
  const std::string text = std::string(30, 'a') + "é中文" + std::string(200, 'b') + "末尾";
  for (std::size_t limit : {0, 10, 53, 54, 60, 100, 200}) {
    auto out = truncate_to_fit(text, limit);
    EXPECT_LE(out.size(), limit) << limit;
    // Every cut lands on a character boundary: the result is valid UTF-8 for the JSON writer.
    EXPECT_NO_THROW((void)json(out).dump()) << limit;
  }
  EXPECT_EQ(truncate_to_fit("short", 10), "short");
  auto middle = truncate_middle(text, 50, 31, 4);  // the head would split "é", the tail "末"
  EXPECT_TRUE(middle.starts_with(std::string(30, 'a') + "\n…"));
  EXPECT_TRUE(middle.ends_with(" 字节] …\n尾"));
  EXPECT_EQ(truncate_middle("abcdef", 3, 4, 4), "abcdef");  // tail would not start after the head
}

TEST(HistorySlim, ReplayMessagesLoseImagesAndLongToolText) {
  json replay = json::array(
      {json{{"role", "user"},
            {"content", "x"},
            {"images", json::array({json{{"mediaType", "p"}, {"dataBase64", "QQ"}}})}},
       json{{"role", "tool"}, {"content", std::string(20000, 'c')}},
       json{{"role", "assistant"},
            {"content", ""},
            {"toolCalls",
             json::array(
                 {json{{"id", "1"}, {"name", "n"}, {"arguments", json{{"big", std::string(20000, 'z')}}.dump()}}})}}});
  slim_replay_messages(replay);
  EXPECT_EQ(replay[0]["images"][0]["dataBase64"], "");
  EXPECT_EQ(replay[1]["content"].get_ref<const std::string&>().size(),
            12288 + 4096 + std::string("\n… [历史展示已省略 3616 字节] …\n").size());
  auto args = json::parse(replay[2]["toolCalls"][0]["arguments"].get<std::string>());
  EXPECT_LT(args["big"].get_ref<const std::string&>().size(), 8192u + 64);
}

}  // namespace
}  // namespace vq::session
