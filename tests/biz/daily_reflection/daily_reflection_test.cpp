#include "biz/daily_reflection/daily_reflection.hpp"

#include <gtest/gtest.h>

#include <set>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <regex>

#include "biz/daily_reflection/reflection_model.hpp"
#include "common/error.hpp"
#include "common/util/time.hpp"
#include "domain/fs/layout.hpp"
#include "infra/agent_memory_store/memory_db.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "support/error_of.hpp"
#include "support/fake_chat_model.hpp"
#include "support/scratch_dir.hpp"

namespace vq::reflection {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using session::SessionMetadata;
using session::StoredSessionMessage;

constexpr std::string_view kAnswer =
    "今天完成了分镜脚本。\n<jitrl_trajectory>{\"taskCategory\":\"视频与分镜制作\",\"contributionScore\":0.88,"
    "\"keySteps\":[{\"step\":\"写分镜\",\"toolOrSkill\":\"file.write\",\"contribution\":0.9,\"rationale\":\"交付\"}]}"
    "</jitrl_trajectory>";

// Waits (20 s at most, a guard against a hang) until `pred` holds.
template <class Pred>
void wait_until(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, 20s, pred);
}

// Answers prompts from a script; "!<text>" fails with <text>, "hold" waits for release().
class ScriptedSummarizer final : public ReflectionSummarizer {
 public:
  void add(std::string answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  void wait_prompts(std::size_t n) {
    wait_until(mu_, cv_, [&] { return prompts_.size() >= n; });
  }
  void release() { gate_.notify_one(); }

  rt::Task<std::string> summarize(std::string prompt) override {
    std::string answer;
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
      answer = answers_.empty() ? std::string(kAnswer) : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
    }
    cv_.notify_all();
    if (answer == "hold") {
      co_await gate_.notified();
      answer = std::string(kAnswer);
    }
    if (answer.starts_with("!")) throw Error(answer.substr(1));
    co_return answer;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> answers_;
  std::vector<std::string> prompts_;
  rt::Notify gate_;
};

// The real session repository with failures and stops put in on request.
class HookedSessions final : public session::SessionRepository {
 public:
  explicit HookedSessions(std::shared_ptr<session::SessionRepository> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> fail_status;  // a metadata write of this status fails
  std::optional<std::string> stop_status;  // ... never finishes (until the run is aborted)
  std::atomic<bool> fail_append{false};    // appending a message fails

  // Waits until a write was stopped.
  void wait_stopped() { wait_until(mu_, cv_, [&] { return stopped_; }); }

  rt::Task<bool> update_session_metadata(std::string id, SessionMetadata m) override {
    if (fail_status && m.session_status == fail_status) throw Error("[INTERNAL] disk full");
    if (stop_status && m.session_status == stop_status) {
      {
        std::lock_guard lock(mu_);
        stopped_ = true;
      }
      cv_.notify_all();
      co_await never_.notified();
    }
    co_return co_await inner_->update_session_metadata(std::move(id), std::move(m));
  }
  rt::Task<session::SessionRecord> create_session(std::string t, std::optional<std::string> p) override {
    return inner_->create_session(std::move(t), std::move(p));
  }
  rt::Task<std::optional<session::SessionRecord>> get_session_row(std::string id) override {
    return inner_->get_session_row(std::move(id));
  }
  rt::Task<std::optional<SessionMetadata>> get_session_metadata(std::string id) override {
    return inner_->get_session_metadata(std::move(id));
  }
  rt::Task<bool> rename_session(std::string id, std::string t) override {
    return inner_->rename_session(std::move(id), std::move(t));
  }
  rt::Task<std::vector<session::SessionRecord>> list_sessions(std::optional<std::string> p) override {
    return inner_->list_sessions(std::move(p));
  }
  rt::Task<std::vector<session::SessionRecord>> empty_session_list(std::string u) override {
    return inner_->empty_session_list(std::move(u));
  }
  rt::Task<bool> delete_session(std::string id) override { return inner_->delete_session(std::move(id)); }
  rt::Task<void> append_message(StoredSessionMessage m) override {
    if (fail_append) throw Error("[STORAGE] failed to append message: disk full");
    co_await inner_->append_message(std::move(m));
  }
  rt::Task<void> insert_message_before(std::string a, StoredSessionMessage m) override {
    return inner_->insert_message_before(std::move(a), std::move(m));
  }
  rt::Task<std::vector<StoredSessionMessage>> list_session_messages(std::string id) override {
    return inner_->list_session_messages(std::move(id));
  }
  rt::Task<bool> has_messages(std::string id) override { return inner_->has_messages(std::move(id)); }
  rt::Task<session::HistoryPage> history_page(session::HistoryPageRequest r) override {
    return inner_->history_page(std::move(r));
  }
  rt::Task<void> create_turn(session::TurnRecord t) override { return inner_->create_turn(std::move(t)); }
  rt::Task<void> update_turn_status(std::string t, std::string s, std::optional<std::int64_t> c) override {
    return inner_->update_turn_status(std::move(t), std::move(s), c);
  }
  rt::Task<std::optional<session::TurnRecord>> get_turn(std::string s, std::string t) override {
    return inner_->get_turn(std::move(s), std::move(t));
  }
  rt::Task<void> update_turn_metadata(std::string t, std::optional<std::string> m) override {
    return inner_->update_turn_metadata(std::move(t), std::move(m));
  }
  rt::Task<std::vector<StoredSessionMessage>> list_active_messages(std::string id) override {
    return inner_->list_active_messages(std::move(id));
  }
  rt::Task<bool> has_user_message(std::string id, std::string c) override {
    return inner_->has_user_message(std::move(id), std::move(c));
  }
  rt::Task<session::CompactionCommitResult> commit_compaction(session::CompactionCommit c) override {
    return inner_->commit_compaction(std::move(c));
  }
  rt::Task<std::vector<session::CompactionRecord>> list_compactions(std::string id) override {
    return inner_->list_compactions(std::move(id));
  }
  rt::Task<std::pair<std::uint64_t, std::uint64_t>> count_message_states(std::string id) override {
    return inner_->count_message_states(std::move(id));
  }
  rt::Task<session::MessageGcReport> gc_inactive_messages(session::StorageGcConfig c, bool d, bool f) override {
    return inner_->gc_inactive_messages(std::move(c), d, f);
  }
  rt::Task<std::vector<session::CompactionRecord>> list_recent_compactions(std::size_t n) override {
    return inner_->list_recent_compactions(n);
  }
  rt::Task<std::optional<std::string>> latest_turn_id(std::string id) override {
    return inner_->latest_turn_id(std::move(id));
  }
  rt::Task<std::uint64_t> move_session_messages(std::string a, std::string b) override {
    return inner_->move_session_messages(std::move(a), std::move(b));
  }

 private:
  std::shared_ptr<session::SessionRepository> inner_;
  rt::Notify never_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The real memory store; the write numbered `fail_write` (from 1) fails.
class HookedMemories final : public agent_memory::AgentMemoryStore {
 public:
  explicit HookedMemories(std::filesystem::path data) : inner_(std::move(data)) {}
  std::atomic<int> writes{0};
  std::atomic<int> fail_write{0};

  std::vector<AgentMemory> list_memories(std::string_view a) override { return inner_.list_memories(a); }
  void record_recall(std::string_view a, const std::vector<AgentMemory>& m) override { inner_.record_recall(a, m); }
  void append_episodic_memory(std::string_view a, std::string_view t) override { inner_.append_episodic_memory(a, t); }
  void upsert_structured_memory(std::string_view a, const AgentMemory& m) override { inner_.upsert_structured_memory(a, m); }
  AgentMemory save_memory(std::string_view a, std::string_view t, const std::optional<std::string>& id,
                          std::string_view c) override {
    return inner_.save_memory(a, t, id, c);
  }
  AgentMemory save_structured_memory(std::string_view a, const AgentMemory& m) override {
    if (++writes == fail_write) throw Error("failed to insert structured memory: disk I/O error");
    return inner_.save_structured_memory(a, m);
  }

 private:
  agent_memory::SqliteAgentMemoryStore inner_;
};

// The real register; saving fails on request.
class HookedRegister final : public TeamSessionRegister {
 public:
  explicit HookedRegister(std::shared_ptr<TeamSessionRegister> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> fail_save{false};
  std::vector<std::string> list_team_ids() override { return inner_->list_team_ids(); }
  std::vector<team_db::TeamSessionRow> list_team_sessions(const std::string& team,
                                                          const std::optional<std::string>& agent) override {
    return inner_->list_team_sessions(team, agent);
  }
  void save_team_session(const team_db::TeamSessionRow& row) override {
    if (fail_save) throw Error("failed to save team session: database is locked");
    inner_->save_team_session(row);
  }

 private:
  std::shared_ptr<TeamSessionRegister> inner_;
};

struct MemoryRow {
  std::string id;
  std::string tier;
  std::string content;
  std::string category;
  bool operator==(const MemoryRow&) const = default;
};

class DailyReflectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout::ensure_team_dir(dir_.path(), "team_a");
    layout::ensure_team_dir(dir_.path(), "team_b");
    svc_ = make_service();
  }
  void TearDown() override { rt_->shutdown(); }

  std::shared_ptr<DailyReflectionService> make_service() {
    DailyReflectionDeps deps;
    deps.sessions = sessions_;
    deps.teams = register_;
    deps.memories = memories_;
    deps.summarizer = model_;
    deps.events = events_;
    deps.session_gc = [this](const std::string& agent) {
      gc_calls_.push_back(agent);
      if (gc_error_) throw Error(*gc_error_);
      return SessionGcCounts{1, 2, 3, 4};
    };
    deps.clock = {[this] { return now_.load(); }, [this] { return today_; }};
    deps.sleeper = [this](std::chrono::seconds d, rt::CancellationToken token) -> rt::Task<bool> {
      {
        std::lock_guard lock(sleep_mu_);
        sleeps_.push_back(d);
      }
      sleep_cv_.notify_all();
      co_await wake_.notified();
      co_return !token.is_cancelled();
    };
    return std::make_shared<DailyReflectionService>(std::move(deps));
  }

  std::int64_t tick() { return now_ += 1000; }

  std::string add_session(const std::string& agent, const std::string& title, const std::string& role,
                          const std::string& team = "team_a") {
    const auto id = rt_->block_on(real_sessions_->create_session(title, agent)).id;
    team_db::SqliteTeamSessionIndex(dir_.path()).upsert({id, team, agent, std::string("mbr_1"), role, "[\"src\"]", tick()});
    return id;
  }
  void say(const std::string& session_id, const std::string& content,
           std::optional<std::string> metadata = std::nullopt) {
    StoredSessionMessage m;
    m.id = "m" + std::to_string(tick());
    m.session_id = session_id;
    m.role = "user";
    m.content = content;
    m.metadata_json = std::move(metadata);
    m.created_at_unix_ms = now_;
    rt_->block_on(real_sessions_->append_message(std::move(m)));
  }
  std::optional<ReflectionRunReceipt> run(ReflectionRunRequest r) { return rt_->block_on(run_agent_reflection(svc_, r)); }
  std::optional<ReflectionRunReceipt> run(const std::string& agent = "agt_a", bool force = false) {
    return run(ReflectionRunRequest{"team_a", agent, std::nullopt, std::nullopt, force});
  }
  rt::JoinHandle<std::optional<ReflectionRunReceipt>> spawn_run(const std::string& agent, const std::string& team = "team_a") {
    auto start = [](std::shared_ptr<DailyReflectionService> s, ReflectionRunRequest r)
        -> rt::Task<rt::JoinHandle<std::optional<ReflectionRunReceipt>>> { co_return rt::spawn(run_agent_reflection(s, r)); };
    return rt_->block_on(start(svc_, ReflectionRunRequest{team, agent, std::nullopt, std::nullopt, false}));
  }
  SessionMetadata metadata(const std::string& id) { return *rt_->block_on(real_sessions_->get_session_metadata(id)); }
  std::vector<StoredSessionMessage> messages(const std::string& id) {
    return rt_->block_on(real_sessions_->list_session_messages(id));
  }
  std::vector<MemoryRow> memories(const std::string& agent = "agt_a") {
    std::vector<MemoryRow> out;
    if (!std::filesystem::exists(agent_memory::agent_memory_db_path(dir_ / "agents", agent))) return out;
    auto conn = agent_memory::open_agent_memory_db_for_reading(dir_ / "agents", agent);
    auto stmt = conn->prepare("SELECT id, tier, content, task_category FROM memories ORDER BY tier, id");
    while (stmt.step())
      out.push_back({stmt.get<std::string>(0), stmt.get<std::string>(1), stmt.get<std::string>(2), stmt.get<std::string>(3)});
    return out;
  }
  std::vector<team_db::TeamSessionRow> reflection_rows(const std::string& agent = "agt_a") {
    std::vector<team_db::TeamSessionRow> out;
    for (auto& r : team_db::SqliteTeamSessionIndex(dir_.path()).list({"team_a", agent}))
      if (r.role == "reflection") out.push_back(std::move(r));
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : test::event_payloads(events_->events(), "team.session")) out.push_back(p["status"]);
    return out;
  }
  void wait_sleeps(std::size_t n) {
    wait_until(sleep_mu_, sleep_cv_, [&] { return sleeps_.size() >= n; });
  }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> real_sessions_ =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<HookedSessions> sessions_ = std::make_shared<HookedSessions>(real_sessions_);
  std::shared_ptr<HookedMemories> memories_ = std::make_shared<HookedMemories>(dir_.path());
  std::shared_ptr<HookedRegister> register_ = std::make_shared<HookedRegister>(team_session_register(dir_.path()));
  std::shared_ptr<ScriptedSummarizer> model_ = std::make_shared<ScriptedSummarizer>();
  std::shared_ptr<test::EventRecorder> events_ = std::make_shared<test::EventRecorder>();
  std::atomic<std::int64_t> now_{unix_ms() + 3'600'000};
  std::string today_ = "2026-12-13";  // set only between runs
  std::vector<std::string> gc_calls_;
  std::optional<std::string> gc_error_;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  std::vector<std::chrono::seconds> sleeps_;
  rt::Notify wake_;
  std::shared_ptr<DailyReflectionService> svc_;
};

TEST_F(DailyReflectionTest, ReflectsChangedTopicSessionsOnceAndDistilsMemories) {
  const auto topic1 = add_session("agt_a", "话题一", "topic");
  const auto topic2 = add_session("agt_a", "话题二", "topic");
  const auto main = add_session("agt_a", "主会话", "main");
  say(topic1, "写剧本", R"({"toolDiagnostics":[{"toolName":"file.write"}]})");
  say(topic2, "继续");
  say(main, "main talk");

  const auto receipt = run();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->source_session_count, 2u);
  EXPECT_EQ(receipt->chunk_count, 1u);
  ASSERT_EQ(model_->prompts().size(), 1u);
  EXPECT_NE(model_->prompts()[0].find("写剧本"), std::string::npos);
  EXPECT_EQ(model_->prompts()[0].find("main talk"), std::string::npos);

  // The reflection session: registered for the pair, titled, completed, with the message.
  const auto rows = reflection_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, receipt->reflection_session_id);
  const auto meta = metadata(receipt->reflection_session_id);
  EXPECT_EQ(meta.role, session::SessionRole::Reflection);
  EXPECT_EQ(meta.session_status, "completed");
  EXPECT_EQ(meta.reflection_date, "2026-12-13");
  EXPECT_EQ(meta.reflection_completed_at_unix_ms, now_.load());
  EXPECT_EQ(rt_->block_on(real_sessions_->get_session_row(receipt->reflection_session_id))->title, "每日反思");
  const auto stored = messages(receipt->reflection_session_id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].role, "assistant");
  EXPECT_EQ(stored[0].content, "### 每日反思 · 2026-12-13\n\n今天完成了分镜脚本。");
  const json stored_meta = json::parse(*stored[0].metadata_json);
  EXPECT_EQ(stored_meta["reflection"], true);
  EXPECT_EQ(stored_meta["sourceSessionCount"], 2);
  EXPECT_EQ(stored_meta["chunkCount"], 1);
  EXPECT_EQ(stored_meta["totalChars"], receipt->total_chars);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(stored[0].id.starts_with("msg-reflection-"));
  EXPECT_TRUE(std::regex_match(stored[0].id.substr(15), uuid)) << stored[0].id;

  // Memories: the day's episode and the category's strategy, from the trajectory block.
  const auto mem = memories();
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_EQ(mem[0].tier, "episodic");
  EXPECT_TRUE(mem[0].id.starts_with("episodic_2026-12-13_"));
  EXPECT_TRUE(std::regex_match(mem[0].id.substr(20), uuid)) << mem[0].id;
  EXPECT_EQ(mem[0].content, "今天完成了分镜脚本。");
  EXPECT_EQ(mem[1], (MemoryRow{"proc_视频与分镜制作", "procedural",
                               "【视频与分镜制作 · 高贡献关键步骤策略】\n1. 写分镜 [file.write] (贡献度: 0.90) - 交付",
                               "视频与分镜制作"}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "completed"}));
  const auto event = test::event_payloads(events_->events(), "team.session").back();
  EXPECT_EQ(event["sessionId"], receipt->reflection_session_id);
  EXPECT_EQ(event["role"], "reflection");
  EXPECT_EQ(event["memberId"], nullptr);
  EXPECT_EQ(event["reflectionDate"], "2026-12-13");
  // The form every team session announcement has, without "hasMessages".
  std::set<std::string> keys;
  for (const auto& [key, value] : event.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"sessionId", "teamId", "agentId", "memberId", "role", "title", "status",
                                         "fileScope", "originSourceType", "originSourceId", "parentSessionId",
                                         "reflectionDate", "createdAtUnixMs", "updatedAtUnixMs"}));
  EXPECT_EQ(event["teamId"], "team_a");
  EXPECT_EQ(event["agentId"], "agt_a");
  EXPECT_EQ(event["title"], "每日反思");
  EXPECT_EQ(event["status"], "completed");
  EXPECT_EQ(event["fileScope"], json::array());
  EXPECT_EQ(event["createdAtUnixMs"], rows[0].created_at_ms);
  EXPECT_EQ(event["updatedAtUnixMs"], now_.load());
  EXPECT_EQ(gc_calls_, std::vector<std::string>{"agt_a"});

  // Nothing changed since: no run, no write, no event.
  const auto events_before = events_->events().size();
  EXPECT_FALSE(run());
  EXPECT_EQ(events_->events().size(), events_before);
  EXPECT_EQ(model_->prompts().size(), 1u);

  // Forced: the main sessions that are not archived.
  const auto forced = run("agt_a", /*force=*/true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->source_session_count, 1u);
  EXPECT_EQ(forced->reflection_session_id, receipt->reflection_session_id);
  EXPECT_NE(model_->prompts()[1].find("main talk"), std::string::npos);
  EXPECT_EQ(messages(receipt->reflection_session_id).size(), 2u);
  EXPECT_EQ(memories().size(), 3u);  // a second episode, the same strategy updated

  // A changed topic session is reflected again on the next run.
  say(topic2, "新的进展");
  const auto next = run();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->source_session_count, 1u);
}

TEST_F(DailyReflectionTest, LongTranscriptsAreSummarisedInChunksAndMerged) {
  const auto topic = add_session("agt_a", "话题", "topic");
  say(topic, std::string(100, 'x'));
  const auto receipt = run(ReflectionRunRequest{"team_a", "agt_a", std::string("2026-01-02"), 10, false});  // W = 8
  ASSERT_TRUE(receipt);
  const std::uint64_t chunks = (receipt->total_chars + 23) / 24;
  EXPECT_EQ(receipt->chunk_count, chunks);
  const auto prompts = model_->prompts();
  ASSERT_EQ(prompts.size(), chunks + 1);
  EXPECT_NE(prompts[0].find("第 1/" + std::to_string(chunks) + " 个无损分片，安全窗口 8 tokens。"), std::string::npos);
  EXPECT_TRUE(prompts.back().starts_with("你正在执行每日全量反思的最终合流。"));
  EXPECT_NE(prompts.back().find("\n\n--- 分片归纳 ---\n\n"), std::string::npos);
  EXPECT_EQ(messages(receipt->reflection_session_id)[0].content.rfind("### 每日反思 · 2026-01-02\n\n", 0), 0u);
}

TEST_F(DailyReflectionTest, ModelFailureLeavesMemoriesAndStatusAsTheyWere) {
  const auto topic = add_session("agt_a", "话题", "topic");
  say(topic, "one");
  const auto first = run();
  ASSERT_TRUE(first);
  const auto before = metadata(first->reflection_session_id);
  const auto memories_before = memories();

  say(topic, "two");
  model_->add("![MODEL] [UPSTREAM_REJECTED] quota");
  EXPECT_EQ(test::error_of([&] { run(); }), "[MODEL] [UPSTREAM_REJECTED] quota");
  EXPECT_EQ(memories(), memories_before);
  EXPECT_EQ(messages(first->reflection_session_id).size(), 1u);
  EXPECT_EQ(metadata(first->reflection_session_id), before);  // "completed" comes back unchanged
  EXPECT_EQ(gc_calls_.size(), 1u);                           // no clean-up after a failure

  // A session that was never completed is marked failed.
  const auto other = add_session("agt_b", "话题", "topic");
  say(other, "x");
  model_->add("![MODEL] reflection model returned empty summary");
  EXPECT_EQ(test::error_of([&] { run("agt_b"); }), "[MODEL] reflection model returned empty summary");
  const auto failed = reflection_rows("agt_b");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(metadata(failed[0].session_id).session_status, "failed");
  EXPECT_TRUE(memories("agt_b").empty());

  // The failed pair is retried: its sessions are still new.
  EXPECT_TRUE(run("agt_b"));
}

TEST_F(DailyReflectionTest, ARunThatFailsAfterStoringIsReflectedAgain) {
  // Stopped while the model works: nothing but the "running" mark is left behind.
  const auto topic = add_session("agt_a", "话题", "topic");
  say(topic, "work");
  model_->add("hold");
  auto stopped = spawn_run("agt_a");
  model_->wait_prompts(1);
  stopped.abort();
  EXPECT_THROW(rt_->block_on(stopped.join()), rt::TaskAborted);
  const auto rows = reflection_rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string reflection = rows[0].session_id;
  EXPECT_EQ(metadata(reflection).session_status, "running");
  EXPECT_TRUE(memories().empty());
  EXPECT_TRUE(messages(reflection).empty());

  // The complete step fails: what was stored stays, the watermark does not move.
  sessions_->fail_status = "completed";
  EXPECT_EQ(test::error_of([&] { run(); }), "[INTERNAL] disk full");
  sessions_->fail_status.reset();
  EXPECT_EQ(metadata(reflection).session_status, "failed");
  EXPECT_FALSE(metadata(reflection).reflection_completed_at_unix_ms);
  EXPECT_EQ(messages(reflection).size(), 1u);
  EXPECT_EQ(memories().size(), 2u);

  // So the next run reflects over the same sessions again and stores a second reflection.
  const auto receipt = run();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(model_->prompts().size(), 3u);
  EXPECT_EQ(receipt->source_session_count, 1u);
  const auto stored = messages(reflection);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].id, stored[1].id);
  const auto mem = memories();
  ASSERT_EQ(mem.size(), 3u);  // two episodes, one strategy
  EXPECT_EQ(mem[0].tier, "episodic");
  EXPECT_EQ(mem[1].tier, "episodic");
  EXPECT_NE(mem[0].id, mem[1].id);
  EXPECT_EQ(mem[2].tier, "procedural");
  EXPECT_EQ(metadata(reflection).session_status, "completed");
  EXPECT_FALSE(run());
}

TEST_F(DailyReflectionTest, AFailedWriteKeepsWhatWasStoredBeforeIt) {
  struct Row {
    std::string agent;
    bool fail_append;
    int fail_write;  // from 1: the episode, then the strategy
    std::string error;
    std::size_t messages;
    std::vector<std::string> tiers;
  };
  const std::string memory_error = "failed to insert structured memory: disk I/O error";
  const std::vector<Row> rows = {
      {"agt_a", true, 0, "[STORAGE] failed to append message: disk full", 0, {}},
      {"agt_b", false, 1, memory_error, 1, {}},
      {"agt_c", false, 2, memory_error, 1, {"episodic"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.agent);
    say(add_session(row.agent, "话题", "topic"), "work");
    sessions_->fail_append = row.fail_append;
    memories_->writes = 0;
    memories_->fail_write = row.fail_write;
    EXPECT_EQ(test::error_of([&] { run(row.agent); }), row.error);
    sessions_->fail_append = false;
    memories_->fail_write = 0;
    const auto reflection = reflection_rows(row.agent);
    ASSERT_EQ(reflection.size(), 1u);
    EXPECT_EQ(messages(reflection[0].session_id).size(), row.messages);
    std::vector<std::string> tiers;
    for (const auto& m : memories(row.agent)) tiers.push_back(m.tier);
    EXPECT_EQ(tiers, row.tiers);
    EXPECT_EQ(metadata(reflection[0].session_id).session_status, "failed");
  }
}

TEST_F(DailyReflectionTest, OneRunOfAPairAtATime) {
  const auto topic_a = add_session("agt_a", "话题", "topic");
  const auto topic_b = add_session("agt_b", "话题", "topic");
  say(topic_a, "a");
  say(topic_b, "b");
  model_->add("hold");
  auto first = spawn_run("agt_a");
  model_->wait_prompts(1);
  auto second = spawn_run("agt_a");
  // Another pair is not held up by the first.
  ASSERT_TRUE(run("agt_b"));
  EXPECT_EQ(model_->prompts().size(), 2u);
  EXPECT_FALSE(second.is_finished());
  model_->release();
  EXPECT_TRUE(rt_->block_on(first.join()));
  EXPECT_FALSE(rt_->block_on(second.join()));  // the first one reflected everything
  EXPECT_EQ(model_->prompts().size(), 2u);
  EXPECT_EQ(reflection_rows().size(), 1u);

  // Unused locks are swept when a new one is made.
  ASSERT_TRUE(rt_->block_on(run_agent_reflection(svc_, {"team_b", "agt_c", std::nullopt, std::nullopt, true})));
  EXPECT_EQ(svc_->locks().entries(), 1u);
}

TEST_F(DailyReflectionTest, FindsTheReflectionSessionByTitle) {
  const auto topic = add_session("agt_a", "话题", "topic");
  add_session("agt_a", "自我反思", "main");
  const auto daily = add_session("agt_a", "每日反思", "main");
  say(topic, "x");
  const auto receipt = run();
  EXPECT_EQ(receipt->reflection_session_id, daily);
  EXPECT_EQ(reflection_rows().size(), 1u);  // re-registered as the reflection session

  const auto legacy = add_session("agt_b", "每日全量反思 2025", "topic");
  const auto receipt_b = run("agt_b");  // the legacy session is itself a changed topic
  EXPECT_EQ(receipt_b->reflection_session_id, legacy);
  EXPECT_EQ(rt_->block_on(real_sessions_->get_session_row(legacy))->title, "每日反思");

  // Any title, as long as the register says reflection and nothing ranks higher.
  const auto other = add_session("agt_c", "随便", "reflection");
  say(add_session("agt_c", "话题", "topic"), "x");
  EXPECT_EQ(run("agt_c")->reflection_session_id, other);
  EXPECT_EQ(rt_->block_on(real_sessions_->get_session_row(other))->title, "每日反思");

  // Of two "每日反思", the one updated last.
  const auto older = add_session("agt_d", "每日反思", "main");
  add_session("agt_d", "每日反思", "main");
  say(older, "touched last");
  say(add_session("agt_d", "话题", "topic"), "x");
  EXPECT_EQ(run("agt_d")->reflection_session_id, older);
}

TEST_F(DailyReflectionTest, AnUnregisteredReflectionSessionIsRemovedAgain) {
  say(add_session("agt_a", "话题", "topic"), "x");
  const auto before = rt_->block_on(real_sessions_->list_sessions(std::string("agt_a"))).size();
  register_->fail_save = true;
  EXPECT_EQ(test::error_of([&] { run(); }), "failed to save team session: database is locked");
  EXPECT_EQ(rt_->block_on(real_sessions_->list_sessions(std::string("agt_a"))).size(), before);
  EXPECT_TRUE(model_->prompts().empty());
}

TEST_F(DailyReflectionTest, CleanUpFailureDoesNotFailTheRun) {
  const auto topic = add_session("agt_a", "话题", "topic");
  say(topic, "x");
  gc_error_ = "failed to open session database";
  EXPECT_TRUE(run());
  EXPECT_EQ(gc_calls_.size(), 1u);
}

TEST_F(DailyReflectionTest, DailyLoopSleepsADayThenReflectsEveryPair) {
  say(add_session("agt_a", "话题", "topic"), "a");
  say(add_session("agt_b", "话题", "topic"), "b");
  add_session("agt_c", "主会话", "main");  // no topic: not a pair
  const auto broken = layout::team_db_path(dir_.path(), "team_b");
  std::ofstream(broken) << "not a database";

  rt::CancellationToken shutdown;
  auto start = [](std::shared_ptr<DailyReflectionService> s, rt::CancellationToken t) -> rt::Task<rt::JoinHandle<void>> {
    co_return rt::spawn(run_daily_reflection_loop(s, t));
  };
  auto loop = rt_->block_on(start(svc_, shutdown));
  wait_sleeps(1);
  EXPECT_EQ(sleeps_[0], 86'400s);
  EXPECT_TRUE(model_->prompts().empty());  // nothing at start-up

  wake_.notify_one();
  wait_sleeps(2);
  EXPECT_EQ(model_->prompts().size(), 2u);
  EXPECT_EQ(reflection_rows("agt_a").size(), 1u);
  EXPECT_EQ(reflection_rows("agt_b").size(), 1u);

  // Shutdown during a cycle: the pair under way finishes, the next one does not start.
  for (const auto& r : team_db::SqliteTeamSessionIndex(dir_.path()).list({"team_a", std::nullopt}))
    if (r.role == "topic") say(r.session_id, "more");
  model_->add("hold");
  wake_.notify_one();
  model_->wait_prompts(3);
  shutdown.cancel();
  model_->release();
  rt_->block_on(loop.join());
  EXPECT_EQ(model_->prompts().size(), 3u);
}

}  // namespace
}  // namespace vq::reflection
