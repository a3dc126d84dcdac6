#include "biz/session/session_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/runtime/runtime.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::session {
namespace {

StoredSessionMessage message(std::string id, std::string role, std::string content,
                             std::optional<std::string> metadata = std::nullopt) {
  StoredSessionMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.metadata_json = std::move(metadata);
  return m;
}

TEST(SessionHistory, CheckpointMessagesAreRecognised) {
  EXPECT_TRUE(is_checkpoint_message(message("msg-ckpt-0123456789abcdef", "user", "x")));
  EXPECT_TRUE(is_checkpoint_message(message("m", "assistant", "x", R"({"checkpoint":true})")));
  EXPECT_FALSE(is_checkpoint_message(message("m", "assistant", "x", R"({"checkpoint":"true"})")));
  EXPECT_TRUE(is_checkpoint_message(message("m", "user", " \n<context_checkpoint>s</context_checkpoint>\n")));
  EXPECT_FALSE(is_checkpoint_message(message("m", "user", "see <context_snapshot>s</context_snapshot> here")));
  EXPECT_FALSE(is_checkpoint_message(message("m", "assistant", "<context_snapshot>s</context_snapshot>")));
  // The member may be written with escapes, or be other than the whole metadata's first.
  EXPECT_TRUE(is_checkpoint_message(message("m", "assistant", "x", R"({"a":"\n","\u0063heckpoint":true})")));
  EXPECT_TRUE(is_checkpoint_message(message("m", "assistant", "x", R"({"isActive":true, "checkpoint" : true})")));
  EXPECT_FALSE(is_checkpoint_message(message("m", "assistant", "x", R"({"note":"checkpoint"})")));
  EXPECT_FALSE(is_checkpoint_message(message("m", "assistant", "x", "checkpoint")));
}

// Each message's outcome is read from the whole page: an interrupted turn whose answer comes
// before its user message in the page answered, wherever in the page that answer is.
TEST(SessionHistory, OutcomesAreReadFromTheWholePage) {
  HistoryPage page;
  auto turn_message = [](std::string id, std::string role, std::string turn) {
    auto m = message(std::move(id), std::move(role), "x");
    m.turn_id = std::move(turn);
    return m;
  };
  page.messages = {turn_message("a1", "assistant", "t1"), turn_message("u1", "user", "t1"),
                   turn_message("u2", "user", "t2"), turn_message("a3", "assistant", "t3")};
  page.turn_statuses = {{"t1", "interrupted"}, {"t2", "interrupted"}, {"t3", "stopped"}};
  const auto visible = visible_history_page(page);
  ASSERT_EQ(visible.messages.size(), 4u);
  EXPECT_EQ(visible.messages[0].status, "interrupted");  // the answer of an interrupted turn
  EXPECT_EQ(visible.messages[1].status, std::nullopt);   // its user message: the turn answered
  EXPECT_EQ(visible.messages[2].status, "interrupted");  // never answered
  EXPECT_EQ(visible.messages[3].status, "canceled");
  EXPECT_EQ(visible.messages[1].message.id, "u1");
  const auto entries = visible_history_entries(page);
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].index, i);
    EXPECT_EQ(entries[i].status, visible.messages[i].status);
  }
}

// An answer that carries tool diagnostics is shown with them, not with its raw model messages;
// the rest keep theirs.
TEST(SessionHistory, AnswersWithToolDiagnosticsDropTheirModelMessages) {
  const struct {
    const char* role;
    std::optional<std::string> metadata;
    bool shown;
  } rows[] = {
      {"assistant", R"({"toolDiagnostics":[{"toolName":"file.read"}]})", false},
      {"assistant", R"({"toolDiagnostics":[]})", true},
      {"assistant", R"({"toolDiagnostics":{"a":1}})", true},
      {"assistant", R"({"note":"toolDiagnostics"})", true},
      {"assistant", std::nullopt, true},
      {"user", R"({"toolDiagnostics":[1]})", true},
  };
  HistoryPage page;
  for (const auto& row : rows) {
    auto m = message("m" + std::to_string(page.messages.size()), row.role, "x", row.metadata);
    m.model_replay_messages = {nlohmann::json{{"role", "assistant"}, {"content", "raw"}}};
    page.messages.push_back(std::move(m));
  }
  const auto entries = visible_history_entries(page);
  const auto visible = visible_history_page(page);
  ASSERT_EQ(visible.messages.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].metadata.value_or("no metadata"));
    EXPECT_EQ(entries[i].model_messages, rows[i].shown);
    EXPECT_EQ(visible.messages[i].message.model_replay_messages.empty(), !rows[i].shown);
    // The metadata itself stays as stored.
    EXPECT_EQ(visible.messages[i].message.metadata_json, rows[i].metadata);
  }
}

// Messages left under a session id whose session row is gone are never served: the page of a
// session that does not exist is empty, on both ways of reading it.
TEST(SessionHistory, MessagesWithoutASessionRowGiveAnEmptyPage) {
  test::ScratchDir dir;
  const SessionDbLocation location{dir.path().string(), (dir.path() / "session.db").string()};
  auto repository = std::make_shared<SqliteSessionRepository>(location);
  const SessionRecord kept = repository->store().create_session("kept", std::nullopt);
  const SessionRecord orphan = repository->store().create_session("orphan", std::nullopt);
  for (const std::string& session : {orphan.id, kept.id}) {
    auto m = message("m_" + session, "user", "left behind");
    m.session_id = session;
    m.created_at_unix_ms = 1;
    repository->store().append_message(m);
  }
  // The session row goes; its messages stay behind (as a crash mid-delete or an older file leaves them).
  open_session_db_connection(location.pinned_db_path.value())
      ->exec("PRAGMA foreign_keys = OFF; DELETE FROM sessions WHERE id = '" + orphan.id + "';");
  EXPECT_TRUE(stored_history_page_blocking(repository->store(), orphan.id, {})->messages.empty());
  auto rt = rt::Runtime::create({.worker_threads = 1});
  EXPECT_TRUE(rt->block_on(stored_history_page(repository, orphan.id, {})).messages.empty());
  // A session that exists serves its messages both ways.
  EXPECT_EQ(stored_history_page_blocking(repository->store(), kept.id, {})->messages.size(), 1u);
  EXPECT_EQ(rt->block_on(stored_history_page(repository, kept.id, {})).messages.size(), 1u);
}

TEST(SessionHistory, PageArgumentsDefaultsAndAliases) {
  EXPECT_EQ(parse_history_page_args(nullptr), HistoryPageArgs{});
  EXPECT_EQ(parse_history_page_args(nlohmann::json::parse(R"({"Limit":"7","before_cursor":" 3:9 "})")),
            (HistoryPageArgs{7, " 3:9 "}));
  EXPECT_EQ(parse_history_page_args(nlohmann::json::parse(R"({"limit":200,"beforeCursor":""})")),
            (HistoryPageArgs{200, ""}));
  // A null member means absent and is still the member read: the second spelling is not.
  EXPECT_EQ(parse_history_page_args(
                nlohmann::json::parse(R"({"limit":null,"Limit":5,"beforeCursor":null,"before_cursor":"1:2"})")),
            HistoryPageArgs{});
}

// A cursor of blanks is a non-empty text that is no cursor; a limit in a text is not trimmed.
TEST(SessionHistory, PageArgumentsRefuseBlankCursorsAndPaddedLimits) {
  struct Case {
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {R"({"beforeCursor":"  "})", "[INVALID_ARGUMENT] history cursor '' must be '<seq>:<rowid>'"},
      {R"({"before_cursor":"\t"})", "[INVALID_ARGUMENT] history cursor '' must be '<seq>:<rowid>'"},
      {R"({"limit":" 50 "})", "[INVALID_ARGUMENT] limit must be a positive integer"},
      {R"({"Limit":"50 "})", "[INVALID_ARGUMENT] limit must be a positive integer"},
  };
  for (const Case& c : cases) {
    const auto request = nlohmann::json::parse(c.request);
    EXPECT_EQ(test::error_of([&] { parse_history_page_args(request); }), c.error) << c.request;
  }
}

}  // namespace
}  // namespace vq::session
