// The agent workspace backend over real session databases: locating a session with the roots
// its turns recorded, the principal sessions, and the moves that must stay in one database.
#include "biz/agent_workspace/workspace_backend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "infra/attachment_store/attachment_store.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "infra/sqlite_session_repository/session_db_routing.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/skill_listing.hpp"

namespace vq::agent_workspace {
namespace {

using test::error_of;

class WorkspaceBackendTest : public ::testing::Test {
 protected:
  test::ScopedSkillListing no_skills_;
  session::SqliteSessionStore agent_db(const std::string& agent_id) {
    return session::SqliteSessionStore(session::SessionDbLocation{
        data_.string(), session::agent_session_db_path(data_.string(), agent_id)});
  }
  void add_agent(const std::string& id) {
    AgentProfile p;
    p.id = id;
    p.name = "测试";
    p.likeness = "榜样";
    agent_store::save_agent_profile(agent_store::default_agents_dir(data_), p, {}, std::nullopt);
  }
  void turn(const session::SqliteSessionStore& db, const std::string& session, const std::string& id, std::int64_t at,
            std::optional<std::string> meta = std::nullopt) {
    db.create_turn(TurnRecord{id, session, "completed", at, at, std::move(meta)});
  }
  void message(const session::SqliteSessionStore& db, const std::string& session, const std::string& turn_id,
               const std::string& id, std::int64_t at, std::optional<std::string> meta) {
    StoredSessionMessage m;
    m.id = id;
    m.session_id = session;
    m.turn_id = turn_id;
    m.role = "assistant";
    m.content = "x";
    m.metadata_json = std::move(meta);
    m.created_at_unix_ms = at;
    db.append_message(m);
  }

  test::ScratchDir dir_;
  std::filesystem::path data_ = dir_.path();
  AgentWorkspaceBackend backend_{data_};
};

TEST_F(WorkspaceBackendTest, LocatesSessionsWithTheRootsTheirTurnsRecorded) {
  add_agent("agt_a");
  const auto db = agent_db("agt_a");
  const SessionRecord s = db.create_session("one", std::string("agt_a"));
  turn(db, s.id, "t1", 10, R"({"resourceWorkspaceRoot":"/own"})");
  turn(db, s.id, "t2", 20);
  message(db, s.id, "t1", "m0", 11, R"({"resourceWorkspaceRoot":"/other","resourceSpaceId":"sp"})");
  message(db, s.id, "t2", "m1", 21, R"({"resourceWorkspaceRoot":"/older","resourceSpaceId":"sp1"})");
  message(db, s.id, "t2", "m2", 22, R"({"resourceWorkspaceRoot":"/newer"})");  // no space: passed over
  message(db, s.id, "t2", "m3", 23, "not json");

  const auto located = backend_.locate_session(s.id);
  ASSERT_TRUE(located);
  EXPECT_EQ(located->session.project_id, "agt_a");
  ASSERT_EQ(located->turns.size(), 2u);
  EXPECT_EQ(located->turns[0].turn.id, "t1");
  EXPECT_EQ(located->turns[0].fallback_workspace_root, std::nullopt);  // the turn names its own root
  EXPECT_EQ(located->turns[1].fallback_workspace_root, "/older");
  EXPECT_EQ(located->turns[1].fallback_space_id, "sp1");

  EXPECT_EQ(error_of([&] { backend_.locate_session("ses.1"); }), "[FORBIDDEN] invalid sessionId");
  EXPECT_EQ(error_of([&] { backend_.locate_session("a b"); }), "[FORBIDDEN] invalid sessionId");
  EXPECT_EQ(error_of([&] { backend_.session_for_turn("agt_a", std::string("ses.1"), std::nullopt); }),
            "[FORBIDDEN] invalid sessionId");
  EXPECT_EQ(backend_.locate_session("ses_missing"), std::nullopt);
  EXPECT_EQ(backend_.get_session("ses_missing"), std::nullopt);
  EXPECT_FALSE(backend_.has_user_message("ses_missing", "x"));
  EXPECT_EQ(backend_.list_sessions("agt_none"), std::vector<SessionRecord>{});
}

TEST_F(WorkspaceBackendTest, PrincipalSessionsResolveOntoTheAgentsSessions) {
  add_agent("agt_p");
  const auto db = agent_db("agt_p");
  const SessionRecord empty = db.create_session("empty", std::string("agt_p"));
  const SessionRecord busy = db.create_session("busy", std::string("agt_p"));
  turn(db, busy.id, "tb", 5);
  const SessionRecord other = db.create_session("other", std::string("agt_p"));
  turn(db, other.id, "to", 6);
  (void)empty;

  const auto by_turn = backend_.session_for_turn("agt_p", std::string("principal"), std::string(" to "));
  ASSERT_TRUE(by_turn);
  EXPECT_EQ(by_turn->session.id, other.id);
  const auto first = backend_.session_for_turn("agt_p", std::string("principal-compose"), std::string("  "));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->turns.empty());
  // A capitalised id is an ordinary session id, and an unknown one is not found.
  EXPECT_EQ(backend_.session_for_turn("agt_p", std::string("Principal"), std::nullopt), std::nullopt);
  EXPECT_EQ(backend_.session_for_turn("agt_p", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(backend_.session_for_turn("agt_nobody", std::string("principal"), std::nullopt), std::nullopt);
  EXPECT_EQ(backend_.session_for_turn("agt_p", std::string("principal"), std::string("t_unknown")), std::nullopt);
}

TEST_F(WorkspaceBackendTest, SessionsAreCreatedOnlyForReadableAgentsAndMovesStayInOneDatabase) {
  EXPECT_EQ(error_of([&] { backend_.create_agent_session("bob", "t"); }),
            "[INVALID_ARGUMENT] agent directory must be named agt_<md5(timestamp+uuid)>");
  EXPECT_NE(error_of([&] { backend_.create_agent_session("agt_ghost", "t"); }), "<no error>");
  EXPECT_FALSE(std::filesystem::exists(data_ / "agents" / "agt_ghost" / "session.db"));

  add_agent("agt_m");
  add_agent("agt_n");
  const SessionRecord a = backend_.create_agent_session("agt_m", "a");
  const SessionRecord b = backend_.create_agent_session("agt_m", "b");
  const SessionRecord c = backend_.create_agent_session("agt_n", "c");
  EXPECT_EQ(backend_.list_sessions("agt_m").size(), 2u);
  EXPECT_EQ(backend_.get_session(a.id)->project_id, "agt_m");
  EXPECT_EQ(error_of([&] { backend_.move_messages(a.id, c.id); }),
            "[FAILED_PRECONDITION] sessions live in different databases");
  EXPECT_EQ(backend_.move_messages(a.id, b.id), 0u);
  EXPECT_EQ(backend_.list_turns(a.id)->size(), 0u);
}

TEST_F(WorkspaceBackendTest, ForwardedOperationsReachTheRealStores) {
  using nlohmann::json;
  add_agent("agt_a");

  // 1: the agent's registered tools end with its self-service tools.
  const auto defs = backend_.agent_tool_definitions("agt_a");
  ASSERT_FALSE(defs.empty());
  EXPECT_TRUE(std::any_of(defs.begin(), defs.end(),
                          [](const ToolDefinition& d) { return d.name == "@velquine.core:agent.profile.update"; }));

  // 5: an update is merged, checked and stored.
  const AgentProfile updated = backend_.update_agent("agt_a", json{{"agentId", "agt_a"}, {"signature", "新签名"}});
  EXPECT_EQ(updated.signature, "新签名");
  EXPECT_EQ(backend_.read_agent("agt_a").signature, "新签名");
  EXPECT_EQ(backend_.read_agent("agt_a").name, "测试");

  // 16: an uploaded attachment is read back by its id.
  const auto saved = attachments::save_attachment(data_, "a.txt", "text/plain", "hello");
  const auto loaded = backend_.attachment(saved.id);
  EXPECT_EQ(loaded.bytes, "hello");
  ASSERT_TRUE(loaded.record);
  EXPECT_EQ(loaded.record->name, "a.txt");

  // 18: a memory is inserted, then updated under its id with its tier kept.
  AgentMemory memory;
  memory.id = "mem_1";
  memory.tier = "procedural";
  memory.content = "first";
  memory.task_category = "writing";
  backend_.write_agent_memory("agt_a", memory);
  memory.tier = "episodic";
  memory.content = "second";
  backend_.write_agent_memory("agt_a", memory);
  const auto memories = backend_.agent_memories("agt_a");
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].content, "second");
  EXPECT_EQ(memories[0].tier, "procedural");

  struct Refusal {
    const char* what;
    std::function<void()> call;
    const char* error;
  };
  const Refusal refusals[] = {
      {"unknown field", [&] { backend_.update_agent("agt_a", json{{"model", "x"}}); },
       "[INVALID_ARGUMENT] unsupported field: model"},
      {"unknown skill", [&] { backend_.update_agent("agt_a", json{{"skills", {"nope"}}}); },
       "[INVALID_ARGUMENT] unknown skills ID: nope"},
      {"missing agent", [&] { backend_.update_agent("agt_gone", json::object()); }, "[NOT_FOUND] agent 'agt_gone' not found"},
      {"agent id as a path", [&] { backend_.update_agent("../agt_a", json::object()); },
       "[INVALID_ARGUMENT] agent directory must be named agt_<md5(timestamp+uuid)>"},
      {"attachment id as a path", [&] { backend_.attachment("../x"); }, "[INVALID_ARGUMENT] invalid attachment id"},
      {"memory of an id as a path", [&] { backend_.write_agent_memory("../agt_a", memory); },
       "[INVALID_ARGUMENT] invalid path segment '../agt_a'"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_of(r.call), r.error) << r.what;
  EXPECT_EQ(backend_.read_agent("agt_a").signature, "新签名");  // refusals changed nothing
}

}  // namespace
}  // namespace vq::agent_workspace
