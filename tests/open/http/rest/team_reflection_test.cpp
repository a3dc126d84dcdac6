#include "open/http/rest/team_reflection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "biz/daily_reflection/daily_reflection.hpp"
#include "biz/daily_reflection/reflection_model.hpp"
#include "domain/fs/layout.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/routes.hpp"
#include "support/scratch_dir.hpp"
#include "support/scoped_auth_token.hpp"

namespace vq::http {
namespace {

using nlohmann::json;
constexpr const char* kReflectToken = "reflect-token";

// Answers every prompt with the same text and keeps the prompts; while `stuck`, never answers.
class EchoSummarizer final : public reflection::ReflectionSummarizer {
 public:
  std::vector<std::string> prompts;
  std::optional<rt::CancellationToken> stuck;
  rt::Task<std::string> summarize(std::string prompt) override {
    prompts.push_back(std::move(prompt));
    if (stuck) co_await stuck->cancelled();
    co_return "reflected";
  }
};

class TeamReflectRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_.emplace(kReflectToken); }
  static void TearDownTestSuite() { token_.reset(); }
  static inline std::optional<test::ScopedAuthToken> token_;

  void SetUp() override {
    layout::ensure_team_dir(dir_.path(), "team_a");
    reflection::DailyReflectionDeps deps;
    deps.sessions = sessions_;
    deps.teams = reflection::team_session_register(dir_.path());
    deps.memories = std::make_shared<agent_memory::SqliteAgentMemoryStore>(dir_.path());
    deps.summarizer = model_;
    deps.session_gc = [](const std::string&) -> reflection::SessionGcCounts { throw Error("gc broke"); };
    deps.clock = {nullptr, [] { return std::string("2026-12-13"); }};
    state_->daily_reflection = std::make_shared<reflection::DailyReflectionService>(std::move(deps));
  }
  void TearDown() override { rt_->shutdown(); }

  Response post(std::string body) {
    Request req;
    req.method = "POST";
    req.target = "/api/v1/teams/reflect";
    req.headers.add("authorization", std::string("Bearer ") + kReflectToken);
    req.body = std::move(body);
    return rt_->block_on(team_reflect_handler(state_, std::move(req)));
  }
  std::string add_topic(const std::string& text) {
    const auto id = rt_->block_on(sessions_->create_session("话题", std::string("agt_a"))).id;
    team_db::SqliteTeamSessionIndex(dir_.path()).upsert({id, "team_a", "agt_a", std::nullopt, "topic", "[]", 1});
    session::StoredSessionMessage m;
    m.id = "m-" + id;
    m.session_id = id;
    m.role = "user";
    m.content = text;
    m.created_at_unix_ms = 1;
    rt_->block_on(sessions_->append_message(std::move(m)));
    return id;
  }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> sessions_ =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<EchoSummarizer> model_ = std::make_shared<EchoSummarizer>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(TeamReflectRoute, RefusalsComeFirst) {
  auto bare = std::make_shared<AppState>();
  Request req;
  req.method = "POST";
  req.target = "/api/v1/teams/reflect";
  req.headers.add("authorization", std::string("Bearer ") + kReflectToken);
  req.body = "{}";
  const Response unavailable = rt_->block_on(team_reflect_handler(bare, req));
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(json::parse(unavailable.body)["message"], "[UNAVAILABLE] daily reflection is not initialized");

  const Response invalid = post("{\"teamId\":");
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_TRUE(json::parse(invalid.body)["message"].get<std::string>().starts_with("[INVALID_ARGUMENT] invalid JSON request: "));

  // Ids are checked before they reach a path or pick a database.
  const Response bad_team = post(R"({"teamId":"../x","agentId":"agt_a"})");
  EXPECT_EQ(bad_team.status, 400u);
  EXPECT_EQ(json::parse(bad_team.body)["message"], "[INVALID_ARGUMENT] invalid teamId '../x'");
  EXPECT_EQ(post(R"({"teamId":"team_a"})").status, 400u);
  EXPECT_TRUE(model_->prompts.empty());
}

TEST_F(TeamReflectRoute, AnswersTheReceiptInItsFieldOrder) {
  add_topic(std::string(5000, 'x'));
  const Response r = post(R"({"teamId":" team_a ","agentId":"agt_a","maxContextTokens":1000})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json body = json::parse(r.body);
  const std::string expected_prefix = "{\"reflectionSessionId\":" + body["reflectionSessionId"].dump() +
                                      ",\"agentId\":\"agt_a\",\"sourceSessionCount\":1,\"chunkCount\":3,\"totalChars\":";
  EXPECT_TRUE(r.body.starts_with(expected_prefix)) << r.body;  // the clean-up failed; the answer did not
  ASSERT_EQ(model_->prompts.size(), 4u);                       // three pieces and the merge
  EXPECT_NE(model_->prompts[0].find("第 1/3 个无损分片，安全窗口 800 tokens。"), std::string::npos);
  const auto messages = rt_->block_on(sessions_->list_session_messages(body["reflectionSessionId"]));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "### 每日反思 · 2026-12-13\n\nreflected");

  // Nothing changed: a manual run still reflects, over the open main sessions (none here).
  const Response again = post(R"({"teamId":"team_a","agentId":"agt_a","date":"2027-01-01","maxContextTokens":-5})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(json::parse(again.body)["sourceSessionCount"], 0);
  EXPECT_EQ(json::parse(again.body)["chunkCount"], 1);
  EXPECT_NE(model_->prompts.back().find("安全窗口 160000 tokens"), std::string::npos);
  EXPECT_EQ(rt_->block_on(sessions_->list_session_messages(body["reflectionSessionId"]))[1].content,
            "### 每日反思 · 2027-01-01\n\nreflected");
}

// The request time-out ends a run stuck on the model where it is: no later step runs, the status
// restore neither, and the pair's lock is free for the next run.
TEST_F(TeamReflectRoute, TheRequestTimeOutEndsTheRunAndFreesItsLock) {
  add_topic("第三场");
  RouterOptions options;
  options.rest_timeout = std::chrono::milliseconds(100);
  const auto short_timeout = build_router(state_, options);
  // The next run is not timed so short: on a busy machine a whole run can take longer.
  const auto usual = build_router(state_, RouterOptions{});
  const auto reflect = [&](const auto& router) {
    Request req;
    req.method = "POST";
    req.target = "/api/v1/teams/reflect";
    req.headers.add("host", "127.0.0.1:4100");
    req.headers.add("authorization", std::string("Bearer ") + kReflectToken);
    req.body = R"({"teamId":"team_a","agentId":"agt_a"})";
    // Bounded here only so that a run the router never ends fails the test instead of hanging it.
    return rt_->block_on(rt::timeout(std::chrono::seconds(60), router->handle(std::move(req))));
  };
  const auto reflection_session = [&]() -> std::string {
    for (const auto& row : team_db::SqliteTeamSessionIndex(dir_.path()).list({"team_a", std::string("agt_a")}))
      if (row.role == "reflection") return row.session_id;
    return {};
  };

  model_->stuck.emplace();
  const auto stuck = reflect(short_timeout);
  ASSERT_TRUE(stuck) << "the run was never ended";
  EXPECT_EQ(stuck->status, 408u);
  EXPECT_EQ(json::parse(stuck->body)["message"], "request timed out after 30s");
  EXPECT_EQ(model_->prompts.size(), 1u);
  const std::string id = reflection_session();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(rt_->block_on(sessions_->list_session_messages(id)).empty());  // nothing persisted
  EXPECT_EQ(rt_->block_on(sessions_->get_session_metadata(id))->session_status, "running");  // not restored

  model_->stuck.reset();
  const auto next = reflect(usual);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->status, 200u) << next->body;
  EXPECT_EQ(json::parse(next->body)["reflectionSessionId"], id);
  EXPECT_EQ(rt_->block_on(sessions_->get_session_metadata(id))->session_status, "completed");
}

}  // namespace
}  // namespace vq::http
