// The history page as JSON text over a real session store: a repeated page is served again
// from the text kept for it, every form gets its own text, and a write shows at once.
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "open/http/session_json.hpp"
#include "support/scratch_dir.hpp"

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

  EXPECT_THROW(rt->block_on(history_page_text(repo, HistoryRequest{"ses-none", {}}, kRpcHistoryForm)), Error);
  // A page served before is not served for a session deleted since.
  text(kRpcHistoryForm);
  EXPECT_TRUE(rt->block_on(repo->delete_session(id)));
  EXPECT_THROW(text(kRpcHistoryForm), Error);
}

}  // namespace
}  // namespace vq::http
