// A team's sessions joined from its register in team.db and the session store: listing order,
// sessions without metadata, registering again, and the announcement on the bus.
#include <gtest/gtest.h>

#include "biz/chat/team_session_records.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "support/fake_chat_model.hpp"
#include "support/scratch_dir.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;

class TeamSessionRecordsTest : public ::testing::Test {
 protected:
  void TearDown() override { rt_->shutdown(); }
  std::string new_session() { return rt_->block_on(sessions_->create_session("t", std::nullopt)).id; }
  team_db::TeamSessionRow row(const std::string& id, const char* role, std::int64_t at) {
    return team_db::TeamSessionRow{id, "team_a", "agt_1", std::nullopt, role, R"({"paths":["docs"]})", at};
  }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> sessions_ =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<team_db::SqliteTeamSessionIndex> index_ = std::make_shared<team_db::SqliteTeamSessionIndex>(dir_.path());
};

TEST_F(TeamSessionRecordsTest, ListsMainThenTopicsWithoutReflections) {
  const std::string reflection = new_session(), topic = new_session(), main = new_session();
  index_->upsert(row(reflection, "reflection", 30));
  index_->upsert(row(topic, "topic", 20));
  index_->upsert(row(main, "main", 10));
  const auto records = rt_->block_on(list_team_session_records(index_, sessions_, {"team_a", std::nullopt}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].row.session_id, main);
  EXPECT_EQ(records[1].row.session_id, topic);
  EXPECT_EQ(records[1].metadata, session::SessionMetadata{});  // no metadata row: empty values
  EXPECT_FALSE(records[1].has_messages);
  // A session deleted behind the register's back is left out of the listing; asked for alone
  // it is not found.
  index_->upsert(row("ses_deleted", "topic", 25));
  EXPECT_EQ(rt_->block_on(list_team_session_records(index_, sessions_, {"team_a", std::nullopt})).size(), 2u);
  EXPECT_THROW(rt_->block_on(load_team_session_record(sessions_, row("ses_deleted", "topic", 25))), std::exception);
  EXPECT_TRUE(rt_->block_on(team_index_has_row(index_, {"team_a", std::string("agt_1")})));
  EXPECT_FALSE(rt_->block_on(team_index_has_row(index_, {"team_a", std::string("agt_2")})));
}

TEST_F(TeamSessionRecordsTest, RegisteringAgainUpdatesTheRowInPlaceAndIsAnnounced) {
  const std::string id = new_session();
  TeamSessionRecord record;
  record.row = row(id, "topic", 5);
  record.metadata.role = session::SessionRole::Topic;
  record.metadata.parent_session_id = "ses_parent";
  record = rt_->block_on(register_team_session(sessions_, index_, record));
  record.row.role = "main";
  rt_->block_on(register_team_session(sessions_, index_, record));
  const auto rows = index_->list({"team_a", std::nullopt});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "main");
  EXPECT_EQ(rt_->block_on(sessions_->get_session_metadata(id))->parent_session_id, "ses_parent");

  // A session the store does not know is refused before the register is touched.
  TeamSessionRecord missing;
  missing.row = row("ses_missing", "topic", 1);
  EXPECT_THROW(rt_->block_on(register_team_session(sessions_, index_, missing)), std::exception);
  EXPECT_EQ(index_->list({"team_a", std::nullopt}).size(), 1u);

  test::EventRecorder events;
  publish_team_session_event(events, record);
  const auto published = events.events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].event, "team.session");
  EXPECT_EQ(json::parse(published[0].payloadJson),
            (json{{"role", "main"}, {"fileScope", {{"paths", {"docs"}}}}, {"originSourceType", nullptr},
                  {"originSourceId", nullptr}, {"parentSessionId", "ses_parent"}, {"reflectionDate", nullptr},
                  {"hasMessages", false}}));
}

TEST_F(TeamSessionRecordsTest, TheAnnouncedFormAddsTheSessionsIdsTitleStatusAndTimes) {
  TeamSessionRecord record;
  record.row = row("ses_1", "topic", 5);
  record.session.title = "话题";
  record.session.updated_at_unix_ms = 9;
  record.metadata.session_status = "running";
  record.metadata.parent_session_id = "ses_parent";
  record.has_messages = true;
  EXPECT_EQ(team_session_event_payload(record),
            (json{{"sessionId", "ses_1"}, {"teamId", "team_a"}, {"agentId", "agt_1"}, {"memberId", nullptr},
                  {"role", "topic"}, {"title", "话题"}, {"status", "running"}, {"fileScope", {{"paths", {"docs"}}}},
                  {"originSourceType", nullptr}, {"originSourceId", nullptr}, {"parentSessionId", "ses_parent"},
                  {"reflectionDate", nullptr}, {"createdAtUnixMs", 5}, {"updatedAtUnixMs", 9}, {"hasMessages", true}}));
  record.row.member_id = "m1";
  record.metadata.session_status.reset();
  const json changed = team_session_event_payload(record);
  EXPECT_EQ(changed["memberId"], "m1");
  EXPECT_EQ(changed["status"], nullptr);
}

}  // namespace
}  // namespace vq::chat
