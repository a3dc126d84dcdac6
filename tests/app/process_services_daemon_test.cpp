// Black box: every process-wide service that start-up installs, reached through the binary once
// it is ready, each with content only the real service can give: the analytics store (a turn's
// model request lands in the analytics database), the usage dashboard (the Connect usage methods),
// the compaction audit reader (the breakdown's compaction figures hold a stored compaction), the
// session queue (an item of the legacy queue file is imported, an enqueued item is kept), and the
// team orchestrator's three faces and its connector side (agent tools of a turn). A forgotten
// wiring answers an error or nothing, and fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "domain/session/chat_queue.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "infra/file_team_store/file_team_store.hpp"
#include "infra/session_queue/chat_queue_file_store.hpp"
#include "infra/sqlite/sqlite.hpp"
#include "infra/sqlite_session_repository/session_db_routing.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/team_db/automation_store.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "process-services-token";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text_of(const json& diagnostic, const char* key) {
  const json value = diagnostic.value(key, json());
  return value.is_string() ? value.get<std::string>() : value.dump();
}

class ProcessServicesDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fs::canonical(dir_.path()) / "data";
    test::write_openai_driver_data_dir(data_dir_, service_.base_url());
    seed();
    daemon_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir_.path().string()}},
        dir_.path()});
    port_ = test::wait_ready_port(*daemon_);
    ASSERT_NE(port_, 0) << daemon_->err();
  }

  // What the services are to find: a team with its lead and a reply connector, a stored
  // compaction, and a queue bucket in the legacy queue file.
  void seed() {
    // Written as the desktop's save leaves it; the store in this process has no services.
    const fs::path lead = agent_store::default_agents_dir(data_dir_) / "agt_lead";
    fs::create_directories(lead / "workspace");
    test::write_text(lead / "agent.json", json{{"id", "agt_lead"}, {"name", "主理人"}, {"likeness", "榜样"}}.dump(2));
    FileTeamStore teams(data_dir_);
    team_id_ = teams.create_team("研发组").value("id", "");
    ASSERT_FALSE(team_id_.empty());
    teams.add_team_member(team_id_, json{{"agentId", "agt_lead"}, {"title", "主理人"}});
    team::TeamConnector connector;
    connector.id = "con_reply";
    connector.team_id = team_id_;
    connector.plugin_id = "@acme.chat";
    connector.name = "chat";
    connector.capabilities = {team::ConnectorCapability::Reply};
    connector.scope_config = json::object();
    connector.enabled = true;
    connector.created_at_ms = connector.updated_at_ms = now_ms();
    team_db::TeamAutomationStore(data_dir_).upsert_connector(connector);

    auto conn = session::open_session_db_connection(session::agent_session_db_path(data_dir_.string(), "agt_lead"));
    conn->execute(
        "INSERT INTO session_compactions (id, session_id, trigger_kind, strategy_used, before_tokens, after_tokens, "
        "evicted_count, pinned_count, shaken_count, duration_ms, created_at_unix_ms) "
        "VALUES ('cmp_seeded', 'ses_old', 'manual', 'soft', 9000, 4000, 3, 0, 0, 12, ?1)",
        now_ms() - 60'000);

    ChatQueueItem item;
    item.queueItemId = "item_legacy";
    item.content = "from the old file";
    item.status = "pending";
    item.createdAtUnixMs = now_ms() - 60'000;
    // A bucket's member name is only where it was filed: "ses-aaaa" holds ses-zzzz's queue, and
    // ses-bbbb has one bucket per project.
    auto item_named = [&](const char* id) {
      ChatQueueItem i = item;
      i.queueItemId = id;
      return i;
    };
    session::ChatQueueFileStore(data_dir_ / "core" / "chat_queues.json")
        .save_all({{"ses_legacy", ChatQueueBucket{"ses_legacy", "agt_lead", "one_by_one", {item}}},
                   {"ses-aaaa", ChatQueueBucket{"ses-zzzz", "", "one_by_one", {item_named("q_wrongsess")}}},
                   {"ses-bbbb", ChatQueueBucket{"ses-bbbb", "q", "one_by_one", {item_named("q_projq")}}},
                   {"p::ses-bbbb", ChatQueueBucket{"ses-bbbb", "p", "one_by_one", {item_named("q_projp")}}}});
  }

  json connect(const std::string& service, const std::string& method, const json& body) {
    const auto answer = test::post_json(port_, kToken, "/velquine.v1." + service + "/" + method, body);
    EXPECT_EQ(answer.status, 200u) << method << ": " << answer.body;
    return json::parse(answer.body, nullptr, false);
  }

  static json window() { return json{{"fromUnixMs", now_ms() - 3'600'000}, {"toUnixMs", now_ms() + 3'600'000}}; }

  // The overview once it counts `requests` model requests (recording is asynchronous).
  json overview_with(std::uint64_t requests) {
    json overview;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      overview = connect("HostService", "GetUsageOverview", window());
      if (overview.value("requestCount", std::uint64_t{0}) >= requests) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return overview;
  }

  // The rows of the session in the analytics database, once there are `rows` (written off the
  // turn's path).
  std::int64_t recorded_calls(const std::string& session_id, std::int64_t rows) {
    const fs::path db = data_dir_ / "cache" / "analytics.db";
    std::int64_t found = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && found < rows) {
      if (fs::exists(db)) {
        try {
          auto conn = sqlite::Connection::open(db.string(), {.read_only = true});
          found = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM recent_calls WHERE session_id = ?1", session_id);
        } catch (const std::exception&) {
          // not made yet
        }
      }
      if (found < rows) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
  }

  test::ScratchDir dir_;
  fs::path data_dir_;
  std::string team_id_;
  test::FakeOpenAiServer service_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(ProcessServicesDaemon, EveryInstalledServiceAnswersWithWhatItHolds) {
  // The Assistant's turn reaches the schedule trigger, the topic spawner and the connector
  // stream faces through its tools.
  const json calls = json::array(
      {{{"id", "c_schedule"},
        {"tool", "@velquine.core:schedule.upsert"},
        {"args",
         {{"teamId", team_id_}, {"id", "sched_probe"}, {"name", "daily"}, {"scheduleExpr", "0 9 * * *"},
          {"promptTemplate", "整理"}}}},
       {{"id", "c_sessions"}, {"tool", "@velquine.core:agent.session_list"}, {"args", {{"teamId", team_id_}}}},
       {{"id", "c_attach"},
        {"tool", "@velquine.core:connector.attach_stream"},
        {"args", {{"teamId", team_id_}, {"connectorId", "con_reply"}, {"target", "chat-1"}}}}});
  std::vector<test::FakeToolCall> wire;
  for (const auto& c : calls)
    wire.push_back({c["id"].get<std::string>(), test::wire_name(c["tool"].get<std::string>()), {c["args"].dump()}});
  service_.push_answer(test::FakeChatAnswer::calling(std::move(wire)));
  service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));

  const auto created = test::post_json(port_, kToken, "/api/rpc/session/chat/create", {{"projectId", "__assistant__"}});
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.body;
  const auto sent = test::post_json(port_, kToken, "/api/rpc/session/chat/send",
                                    json{{"sessionId", session_id}, {"content", "check the team"}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const json answer = test::wait_for_assistant(port_, kToken, session_id, "done");
  ASSERT_TRUE(answer.is_object());
  std::map<std::string, json> by_call;
  for (const auto& d : json::parse(answer.value("metadataJson", "{}")).value("toolDiagnostics", json::array()))
    by_call[d.value("toolCallId", "")] = d;
  ASSERT_EQ(by_call.size(), 3u) << answer.dump();
  // The schedule was prepared by the orchestrator (its next run set) and stored.
  EXPECT_TRUE(by_call["c_schedule"].value("success", false)) << by_call["c_schedule"].dump();
  const auto schedules = team_db::TeamAutomationStore(data_dir_).list_schedules(team_id_);
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].id, "sched_probe");
  EXPECT_TRUE(schedules[0].next_run_at_ms.has_value());
  EXPECT_TRUE(by_call["c_sessions"].value("success", false)) << by_call["c_sessions"].dump();
  // The connector side itself looked the connector up: no installed plugin declares its stream.
  const std::string no_stream = "[FAILED_PRECONDITION] connector 'con_reply' has no enabled reply stream";
  EXPECT_NE(text_of(by_call["c_attach"], "error").find(no_stream), std::string::npos) << by_call["c_attach"].dump();

  // The analytics store wrote the turn's model request; the dashboard counts it.
  EXPECT_EQ(recorded_calls(session_id, 1), 1);
  const json overview = overview_with(1);
  EXPECT_EQ(overview.value("requestCount", 0), 1) << overview.dump();
  EXPECT_EQ(overview.value("toolCallTotal", 0), 3);
  // The compaction audit reader found the stored compaction.
  const json breakdown = connect("HostService", "GetUsageBreakdown", window());
  const json compactions = breakdown.value("compactionStats", json::object());
  EXPECT_EQ(compactions.value("totalCompactions", 0), 1) << compactions.dump();
  EXPECT_EQ(compactions.value("totalSavedTokens", 0), 5000);
  ASSERT_EQ(compactions.value("recent", json::array()).size(), 1u);
  EXPECT_EQ(compactions["recent"][0].value("compactionId", ""), "cmp_seeded");

  // The queue: the legacy file's item is imported, and an enqueued item is kept.
  const json legacy = connect("ChatService", "GetQueueState", {{"sessionId", "ses_legacy"}, {"projectId", "agt_lead"}});
  ASSERT_EQ(legacy.value("items", json::array()).size(), 1u) << legacy.dump();
  EXPECT_EQ(legacy["items"][0].value("content", ""), "from the old file");
  const std::pair<json, std::string> imports[] = {
      {{{"sessionId", "ses-aaaa"}, {"projectId", "proj1"}}, ""},  // another session's bucket is not taken
      {{{"sessionId", "ses-bbbb"}, {"projectId", "p"}}, "q_projp"},
      {{{"sessionId", "ses-zzzz"}, {"projectId", ""}}, "q_wrongsess"},
  };
  for (const auto& [request, wanted] : imports) {
    const json state = connect("ChatService", "GetQueueState", request);
    std::string ids;
    for (const auto& i : state.value("items", json::array())) ids += i.value("queueItemId", "?");
    EXPECT_EQ(ids, wanted) << request.dump() << " -> " << state.dump();
  }
  const json enqueued =
      connect("ChatService", "EnqueueQueueItem", {{"sessionId", session_id}, {"content", "after this one"}});
  EXPECT_EQ(enqueued.value("content", ""), "after this one") << enqueued.dump();
  const json queue = connect("ChatService", "GetQueueState", {{"sessionId", session_id}});
  ASSERT_EQ(queue.value("items", json::array()).size(), 1u) << queue.dump();
  EXPECT_EQ(queue["items"][0].value("queueItemId", ""), enqueued.value("queueItemId", "-"));
}

}  // namespace
}  // namespace vq::app
