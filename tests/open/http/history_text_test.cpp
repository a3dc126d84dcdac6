// The history page as JSON text over a real session store: a repeated page is served again
// from the text kept for it, every form gets its own text, and a write shows at once. The first
// page of a session whose turn runs ends with the turn's draft, as it stands at each read.
#include "infra/draft_store/draft_store.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "open/http/session_json.hpp"
#include "support/scratch_dir.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq::http {
namespace {

using nlohmann::json;

rt::Task<std::string> new_session(std::shared_ptr<session::SessionRepository> repo) {
  auto created = co_await repo->create_session("t", std::nullopt);
  co_return created.id;
}

rt::Task<void> add_message(std::shared_ptr<session::SessionRepository> repo, std::string session, std::string id,
                           std::int64_t at) {
  session::StoredSessionMessage m{id, session, std::nullopt, "user", "text " + id, std::nullopt, at, std::nullopt, {}};
  co_await repo->append_message(m);
}

// What the page's text must be: the page as a person sees it, built as a document and written
// by the JSON library.
json expected_document(const session::HistoryPage& stored, HistoryPageForm form) {
  const auto page = session::visible_history_page(stored);
  json messages = json::array();
  for (const auto& v : page.messages) {
    const auto& m = v.message;
    json out = {{"id", m.id},
                {"sessionId", m.session_id},
                {"role", m.role},
                {"content", m.content},
                {"createdAtUnixMs", m.created_at_unix_ms}};
    if (m.turn_id) out["turnId"] = *m.turn_id;
    if (m.metadata_json) out["metadataJson"] = *m.metadata_json;
    if (m.seq) out["seq"] = *m.seq;
    if (!m.model_replay_messages.empty()) out[std::string(form.model_messages_key)] = m.model_replay_messages;
    if (v.status) out["status"] = *v.status;
    messages.push_back(std::move(out));
  }
  json out = {{"messages", std::move(messages)}, {"hasMore", page.has_more}};
  if (page.next_cursor)
    out["nextCursor"] = *page.next_cursor;
  else if (form.null_cursor)
    out["nextCursor"] = nullptr;
  return out;
}

std::string expected_text(const session::HistoryPage& stored, HistoryPageForm form) {
  return expected_document(stored, form).dump(-1, ' ', false,
                                              form.strict_utf8 ? json::error_handler_t::strict
                                                               : json::error_handler_t::replace);
}

session::StoredSessionMessage message(std::string id, std::string role, std::string content) {
  return {std::move(id), "ses-w", std::nullopt, std::move(role), std::move(content), std::nullopt, 7, std::nullopt, {}};
}

// The page is written straight from its fields: byte for byte what the library writes for the
// same document, whatever the texts hold, in both forms.
// Every answer carrying a session summary writes all six members, a missing project as null.
TEST(SessionJson, SummaryWritesAMissingProjectAsNull) {
  const session::SessionRecord s{"ses_1", std::nullopt, "t", 1, 2, false};
  const json expected{{"id", "ses_1"},           {"title", "t"},           {"projectId", nullptr},
                      {"createdAtUnixMs", 1}, {"updatedAtUnixMs", 2}, {"archived", false}};
  EXPECT_EQ(session_summary(s), expected);
  EXPECT_EQ(created_session(s)["session"], expected);
}

TEST(HistoryText, WrittenExactlyAsTheLibraryWritesThePage) {
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "",
      "plain",
      controls + "\x7f end",
      "quote \" backslash \\ slash / tab\t",
      "é 中文 😀 \xE2\x80\xA8",
      std::string("nul \0 inside", 12),
      "lone continuation \x80 here",
      "overlong \xC0\x80",
      "surrogate \xED\xA0\x80",
      "beyond \xF4\x90\x80\x80",
      "cut short \xE2\x82",
      "\xFF",
  };
  const std::vector<json> replay = {json{{"role", "user"}, {"content", "hi \"there\"\n"}},
                                    json{{"role", "tool"}, {"content", "é"}}};
  for (const auto& text : texts) {
    session::HistoryPage page;
    auto full = message("m-" + text, "assistant", text);
    full.turn_id = "turn-" + text;
    full.metadata_json = "{\"k\":\"" + text + "\"}";
    full.seq = -42;
    full.created_at_unix_ms = 1'700'000'000'123;
    full.model_replay_messages = replay;
    page.messages.push_back(full);
    page.messages.push_back(message("m2", "user", text));
    page.messages.push_back(message("msg-ckpt-1", "user", "hidden"));
    page.turn_statuses["turn-" + text] = "failed";
    for (bool more : {false, true}) {
      page.has_more = more;
      page.next_cursor = more ? std::optional<std::string>("3:" + text) : std::nullopt;
      for (HistoryPageForm form : {kRpcHistoryForm, kConnectHistoryForm}) {
        SCOPED_TRACE(::testing::Message() << "text " << json(text).dump(-1, ' ', true, json::error_handler_t::replace)
                                          << " form " << int(form.id) << " more " << more);
        std::optional<std::string> want;
        try {
          want = expected_text(page, form);
        } catch (const json::exception&) {
        }
        if (want)
          EXPECT_EQ(write_history_page(page, form), *want);
        else
          EXPECT_THROW(write_history_page(page, form), json::exception);
      }
    }
  }
  // An empty page.
  for (HistoryPageForm form : {kRpcHistoryForm, kConnectHistoryForm})
    EXPECT_EQ(write_history_page(session::HistoryPage{}, form), expected_text(session::HistoryPage{}, form));
}

TEST(HistoryText, RepeatsComeFromTheKeptTextUntilTheSessionChanges) {
  test::ScratchDir dir;
  auto rt = rt::Runtime::create();
  auto repo =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir.path().string(), std::nullopt});
  const std::string id = rt->block_on(new_session(repo));
  rt->block_on(add_message(repo, id, "m1", 1));

  auto text = [&](HistoryPageForm form) {
    return rt->block_on(history_page_text(repo, HistoryRequest{id, {}}, form));
  };
  const session::HistoryPageRequest newest{id, std::nullopt, std::nullopt};
  EXPECT_EQ(repo->store().cached_history_page_id(newest), 0u);
  const std::string first = text(kRpcHistoryForm);
  const std::uint64_t page_id = repo->store().cached_history_page_id(newest);
  EXPECT_NE(page_id, 0u);  // the store now holds the page
  EXPECT_EQ(text(kRpcHistoryForm), first);
  EXPECT_EQ(repo->store().cached_history_page_id(newest), page_id);
  EXPECT_EQ(repo->store().cached_history_page_id({id, std::nullopt, std::string("bad")}), 0u);

  // The same stored page in the other form is written in that form.
  const json connect = json::parse(text(kConnectHistoryForm));
  EXPECT_TRUE(connect.contains("nextCursor"));
  EXPECT_FALSE(json::parse(first).contains("nextCursor"));

  rt->block_on(add_message(repo, id, "m2", 2));
  EXPECT_EQ(repo->store().cached_history_page_id(newest), 0u);  // the write changed the key
  const json after = json::parse(text(kRpcHistoryForm));
  ASSERT_EQ(after["messages"].size(), 2u);
  EXPECT_EQ(after["messages"][1]["id"], "m2");

  const std::string empty = R"({"hasMore":false,"messages":[]})";
  EXPECT_EQ(rt->block_on(history_page_text(repo, HistoryRequest{"ses-none", {}}, kRpcHistoryForm)), empty);
  // A page served before is not served for a session deleted since: its page is empty now.
  text(kRpcHistoryForm);
  EXPECT_TRUE(rt->block_on(repo->delete_session(id)));
  EXPECT_EQ(text(kRpcHistoryForm), empty);
}

TEST(HistoryText, TheFirstPageEndsWithTheRunningTurnsDraft) {
  test::ScratchDir dir;
  auto rt = rt::Runtime::create();
  auto repo =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir.path().string(), std::nullopt});
  auto drafts = std::make_shared<session::SqliteDraftStore>(std::nullopt, std::nullopt);  // in memory
  const std::string id = rt->block_on(new_session(repo));
  rt->block_on(add_message(repo, id, "m1", 1));
  rt->block_on(repo->create_turn(session::TurnRecord{"t1", id, "in_progress", 2, std::nullopt, std::nullopt}));
  session::StoredSessionMessage question{"m2", id, "t1", "user", "question", std::nullopt, 2, std::nullopt, {}};
  rt->block_on(repo->append_message(question));

  // The page in both forms; they must agree on the messages.
  auto page = [&](session::HistoryPageArgs args = {}) {
    auto read = [&](HistoryPageForm form) {
      return json::parse(rt->block_on(history_page_text(repo, HistoryRequest{id, args}, form, drafts)));
    };
    const json rpc = read(kRpcHistoryForm);
    const json connect = read(kConnectHistoryForm);
    EXPECT_EQ(rpc["messages"], connect["messages"]);
    return rpc;
  };
  auto ids = [](const json& p) {
    std::vector<std::string> out;
    for (const auto& m : p["messages"]) out.push_back(m["id"]);
    return out;
  };
  const json before = page();  // kept for the stored page
  EXPECT_EQ(ids(before), (std::vector<std::string>{"m1", "m2"}));

  drafts->begin_turn(id, "t1", std::nullopt);
  EXPECT_EQ(page(), before) << "a draft with nothing to show yet";
  drafts->append_text(id, "t1", "He");
  const json now = page();
  ASSERT_EQ(ids(now), (std::vector<std::string>{"m1", "m2", "draft-t1"}));
  const json& draft = now["messages"][2];
  EXPECT_EQ(draft["content"], "He");
  EXPECT_EQ(draft["role"], "assistant");
  EXPECT_EQ(draft["turnId"], "t1");
  EXPECT_FALSE(draft.contains("status"));
  EXPECT_EQ(json::parse(draft["metadataJson"].get<std::string>())["streaming"], true);
  // The draft moves on while the stored page stays the same.
  drafts->append_text(id, "t1", "llo");
  EXPECT_EQ(page()["messages"][2]["content"], "Hello");

  // Only the first page shows it.
  const json newest = page({1, std::nullopt});
  EXPECT_EQ(ids(newest), (std::vector<std::string>{"m2", "draft-t1"}));
  ASSERT_TRUE(newest["nextCursor"].is_string());
  EXPECT_EQ(ids(page({1, newest["nextCursor"].get<std::string>()})), (std::vector<std::string>{"m1"}));

  // Once the turn's answer is stored, the draft that is about to go is not shown beside it.
  session::StoredSessionMessage answer{"m3", id, "t1", "assistant", "Hello", std::nullopt, 3, std::nullopt, {}};
  rt->block_on(repo->append_message(answer));
  EXPECT_EQ(ids(page()), (std::vector<std::string>{"m1", "m2", "m3"}));
  drafts->discard(id, "t1");
  EXPECT_EQ(ids(page()), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// A repeated read is answered from the kept text without the blocking pool: it completes while
// the pool's only thread is held by another job. A page not kept yet still waits for the pool.
TEST(HistoryText, ARepeatedReadNeedsNoBlockingThread) {
  test::ScratchDir dir;
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.max_blocking_threads = 1});
  auto repo =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir.path().string(), std::nullopt});
  const std::string id = rt->block_on(new_session(repo));
  rt->block_on(add_message(repo, id, "m1", 1));
  auto read = [&](HistoryRequest request) { return rt->block_on(history_page_text(repo, request, kRpcHistoryForm)); };
  const std::string first = read(HistoryRequest{id, {}});

  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto hold_pool = [&holding, released]() -> rt::Task<void> {
    auto job = [&holding, released] {
      holding.set_value();
      released.wait();
    };
    co_await rt::spawn_blocking(std::move(job));
  };
  std::thread holder([&] { rt->block_on(hold_pool()); });
  holding.get_future().wait();
  // Should the read wait for the pool after all, the hold ends after a while so that the test
  // fails instead of hanging.
  std::atomic<bool> read_done{false};
  std::atomic<bool> released_by_guard{false};
  std::thread guard([&] {
    for (int i = 0; i < 100 && !read_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!read_done) {
      released_by_guard = true;
      release.set_value();
    }
  });
  const std::string again = read(HistoryRequest{id, {}});
  read_done = true;
  guard.join();
  EXPECT_FALSE(released_by_guard) << "the repeated read waited for the blocking pool";
  EXPECT_EQ(again, first);
  if (!released_by_guard) release.set_value();
  holder.join();

  // An id that cannot be one is refused by the read as before, not served from a cache.
  EXPECT_THROW(read(HistoryRequest{"", {}}), Error);
  EXPECT_EQ(read(HistoryRequest{id, {}}), first);
}

// Walking back through a session page by page over the store gives each stored page's text,
// in both forms; a session that is not there, or an id that cannot be one, is refused.
TEST(HistoryText, EveryPageOfASessionReadsAsItsStoredPage) {
  test::ScratchDir dir;
  auto rt = rt::Runtime::create();
  auto repo =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir.path().string(), std::nullopt});
  const std::string id = rt->block_on(new_session(repo));
  for (int i = 1; i <= 23; ++i) rt->block_on(add_message(repo, id, (i == 9 ? "msg-ckpt-" : "m") + std::to_string(i), i));
  for (HistoryPageForm form : {kRpcHistoryForm, kConnectHistoryForm}) {
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      session::HistoryPageArgs args{4, cursor};
      const std::string text = rt->block_on(history_page_text(repo, HistoryRequest{id, args}, form));
      EXPECT_EQ(text, expected_text(repo->store().history_page({id, 4, cursor}), form));
      const json page = json::parse(text);
      cursor = page.contains("nextCursor") && page["nextCursor"].is_string()
                   ? std::optional<std::string>(page["nextCursor"].get<std::string>())
                   : std::nullopt;
      ++pages;
    } while (cursor);
    EXPECT_EQ(pages, 6);  // 23 stored messages, 4 a page
  }
  EXPECT_THROW(rt->block_on(history_page_text(repo, HistoryRequest{"ses\x01", {}}, kRpcHistoryForm)), Error);
  EXPECT_EQ(rt->block_on(history_page_text(repo, HistoryRequest{"ses-none", {}}, kRpcHistoryForm)),
            R"({"hasMore":false,"messages":[]})");
}

}  // namespace
}  // namespace vq::http
