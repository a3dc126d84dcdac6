// Black box: compaction on request. A session is filled through the OpenAI-compatible driver
// past its watermark; POST /api/v1/sessions/compact folds its older turns into a checkpoint
// (refused while a turn runs); the compaction list shows the record; and the next turn's
// request to the service starts from the checkpoint instead of the old turns. A session still
// under its target is compacted when asked, and the compaction events name a session's agent
// only when the agent store knows it. Inside a turn, the check before a model call measures the
// window of the model the turn runs on and what the turn added since the provider's count, and
// the stored session is compacted only when its own size is at the watermark too.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"
#include "support/ws_client.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "compaction-token";

test::HttpAnswer rpc(std::uint16_t port, const std::string& path, const json& body) {
  return test::post_json(port, kToken, "/api/rpc/" + path, body);
}

// A 40000-token window whose turns stay below the hard watermark, a small protected tail.
void write_strategy(const fs::path& data_dir) {
  const fs::path models = data_dir / "core" / "models.json";
  json settings = json::parse(test::read_text(models));
  settings["contextStrategy"] = {{"defaultContextWindowTokens", 40000}, {"reserveOutputTokens", 0},
                                 {"safetyBufferTokens", 0},            {"hardWatermarkPercent", 98},
                                 {"protectedTailTokens", 2000}};
  test::write_text(models, settings.dump());
}

// Each request is a different 15000-character text (5000 tokens).
std::string request_text(int i) {
  std::string text = "Request " + std::to_string(i) + ": ";
  while (text.size() < 15000) text += "please keep working on part " + std::to_string(i) + " of the plan. ";
  return text;
}

test::HttpAnswer compact(std::uint16_t port, const json& body) {
  return test::post_json(port, kToken, "/api/v1/sessions/compact", body);
}

// A compaction asked for right after a turn's answer: the turn's slot is released just after it,
// so a 409 is asked again.
test::HttpAnswer compact_once_idle(std::uint16_t port, const json& body) {
  test::HttpAnswer done;
  for (int attempt = 0; attempt < 50; ++attempt) {
    done = compact(port, body);
    if (done.status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done;
}

// The events of one session's turn, (name, payload) in order, up to its "turn_completed" or
// "turn_failed"; cut short when the socket ends first.
std::vector<std::pair<std::string, json>> turn_events(test::WsClient& ws, const std::string& session_id) {
  std::vector<std::pair<std::string, json>> events;
  while (const auto frame = ws.read()) {
    const json envelope = json::parse(*frame, nullptr, false);
    const json payload = json::parse(envelope.value("payloadJson", "null"), nullptr, false);
    if (!payload.is_object() || payload.value("sessionId", "") != session_id) continue;
    events.emplace_back(envelope.value("event", ""), payload);
    if (events.back().first == "turn_completed" || events.back().first == "turn_failed") break;
  }
  return events;
}

TEST(CompactionDaemon, CompactOnRequestFoldsOldTurnsAndTheNextTurnStartsFromTheCheckpoint) {
  test::FakeOpenAiServer service;
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  write_strategy(data_dir);
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto created = rpc(port, "session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.body;

  struct BadRequest {
    std::string body;
    unsigned status;
    std::string message;
  } bad[] = {
      {"", 400, "[INVALID_ARGUMENT] request body must be JSON"},
      {R"({"sessionId":"   "})", 400, "[INVALID_ARGUMENT] sessionId is required"},
      {json{{"sessionId", session_id}, {"strategy", "Fold_It"}}.dump(), 400,
       "[INVALID_ARGUMENT] unsupported compaction strategy 'Fold_It' "
       "(expected auto|shake|soft-compact|semantic-compact|handoff|snap-compact)"},
      {R"({"sessionId":"ses-missing"})", 404, "[NOT_FOUND] session 'ses-missing' not found"},
  };
  const std::vector<std::pair<std::string, std::string>> auth = {{"authorization", std::string("Bearer ") + kToken}};
  for (const auto& b : bad) {
    const auto answer = test::http_call(port, {"POST", "/api/v1/sessions/compact", auth, b.body});
    EXPECT_EQ(answer.status, b.status) << b.body;
    EXPECT_EQ(json::parse(answer.body, nullptr, false).value("errorMessage", ""), b.message) << answer.body;
  }
  const auto gc = test::http_call(port, {"POST", "/api/v1/sessions/gc", auth, ""});
  EXPECT_EQ(gc.status, 200u) << gc.body;
  EXPECT_EQ(json::parse(gc.body, nullptr, false).value("dryRun", true), false) << gc.body;
  // A session below its watermark: nothing to do, nothing recorded. Strategy and trigger are
  // lower-cased with the Unicode mapping (U+212A KELVIN SIGN is "k").
  for (const json& small_request : {json{{"trigger", "OVERFLOW"}}, json{{"strategy", "SHA\u212AE"}}}) {
    json body = small_request;
    body["sessionId"] = session_id;
    const auto small = compact(port, body);
    EXPECT_EQ(small.status, 200u) << small_request << " -> " << small.body;
    EXPECT_EQ(json::parse(small.body, nullptr, false).value("strategyUsed", ""), "none") << small.body;
  }

  for (int i = 1; i <= 4; ++i) {
    const std::string answer = "answer " + std::to_string(i);
    // The last filling turn answers slowly: a compaction asked for meanwhile is refused.
    auto scripted = i == 4 ? test::FakeChatAnswer::streamed_text({"answer ", "4"})
                           : test::FakeChatAnswer::streamed_text({answer});
    if (i == 4) scripted.chunk_delay = std::chrono::milliseconds(1500);
    service.push_answer(scripted);
    const auto sent = rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", request_text(i)}});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    if (i == 4) {
      const auto refused = compact(port, json{{"sessionId", session_id}});
      EXPECT_EQ(refused.status, 409u) << refused.body;
      EXPECT_NE(refused.body.find("[CONFLICT]"), std::string::npos) << refused.body;
    }
    ASSERT_FALSE(test::wait_for_assistant(port, kToken, session_id, answer).is_null());
  }

  // The turn's slot is released just after its answer is stored.
  test::HttpAnswer done;
  for (int attempt = 0; attempt < 50; ++attempt) {
    done = compact(port, json{{"sessionId", session_id}, {"strategy", "SNAP_COMPACT"}});
    if (done.status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(done.status, 200u) << done.body;
  const json result = json::parse(done.body);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["compacted"], true) << done.body;
  EXPECT_EQ(result["strategyUsed"], "snap-compact");
  EXPECT_GT(result["savedTokens"].get<std::uint64_t>(), 10000u) << done.body;
  EXPECT_EQ(result["audit"]["triggerKind"], "manual");
  EXPECT_EQ(result["audit"]["summaryPreview"].get<std::string>().rfind("Snapshot of the older transcript", 0), 0u);

  const auto listed = test::http_call(port, {"GET", "/api/v1/sessions/compactions?sessionId=" + session_id,
                                             {{"authorization", std::string("Bearer ") + kToken}}, ""});
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json list = json::parse(listed.body);
  ASSERT_EQ(list["records"].size(), 1u);
  EXPECT_EQ(list["records"][0]["compactionId"], result["compactionId"]);
  EXPECT_EQ(list["inactiveCount"], result["audit"]["evictedCount"]);
  EXPECT_EQ(list["compactionStats"]["totalCompactions"], 1);

  // People still read the whole conversation; the checkpoint is for the model only.
  const auto history = json::parse(rpc(port, "session/chat/history", json{{"sessionId", session_id}}).body);
  bool first_request_shown = false;
  for (const auto& m : history["messages"]) {
    EXPECT_EQ(m.value("content", "").find("<context_snapshot>"), std::string::npos);
    first_request_shown |= m.value("content", "").rfind("Request 1: ", 0) == 0;
  }
  EXPECT_TRUE(first_request_shown) << history.dump().substr(0, 500);

  service.push_answer(test::FakeChatAnswer::streamed_text({"after"}));
  const auto sent = rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "go on"}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  ASSERT_FALSE(test::wait_for_assistant(port, kToken, session_id, "after").is_null());
  const auto bodies = service.chat_bodies();
  ASSERT_EQ(bodies.size(), 5u);
  // Before the compaction each turn sent the whole conversation so far, in order (the later
  // turns take it from memory, kept by the turns' own writes). User text is stored trimmed.
  const json fourth = json::parse(bodies[3]);
  std::vector<std::string> conversation;
  for (const auto& m : fourth["messages"])
    if (m["role"] != "system") conversation.push_back(m["content"].get<std::string>());
  std::vector<std::string> expected;
  for (int i = 1; i <= 4; ++i) {
    std::string request = request_text(i);
    while (!request.empty() && request.back() == ' ') request.pop_back();
    expected.push_back(request);
    if (i < 4) expected.push_back("answer " + std::to_string(i));
  }
  ASSERT_EQ(conversation.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(conversation[i] == expected[i]) << "message " << i;
  const json last = json::parse(bodies.back());
  std::vector<std::string> sent_contents;
  for (const auto& m : last["messages"])
    if (m["role"] != "system")
      sent_contents.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
  ASSERT_FALSE(sent_contents.empty());
  EXPECT_EQ(sent_contents.front().rfind("<context_snapshot>", 0), 0u) << bodies.back().substr(0, 1000);
  for (std::size_t i = 1; i < sent_contents.size(); ++i)
    EXPECT_EQ(sent_contents[i].find("Request 1: "), std::string::npos) << "the folded first request was sent again";
  EXPECT_EQ(last["messages"].back()["content"], "go on");

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// Started with the bundled driver over a scripted service and `strategy` as the context strategy.
struct CompactionDaemon {
  test::ScratchDir dir;
  test::FakeOpenAiServer service;
  fs::path data_dir = dir.path() / "data";
  std::unique_ptr<test::DaemonProcess> daemon;
  std::uint16_t port = 0;

  explicit CompactionDaemon(const json& strategy) {
    test::write_openai_driver_data_dir(data_dir, service.base_url());
    const fs::path models = data_dir / "core" / "models.json";
    json settings = json::parse(test::read_text(models));
    settings["contextStrategy"] = strategy;
    test::write_text(models, settings.dump());
    daemon = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
        dir.path()});
    port = test::wait_ready_port(*daemon);
  }
  json post(const std::string& target, const json& body) {
    const auto answer = test::post_json(port, kToken, target, body);
    EXPECT_EQ(answer.status, 200u) << target << ": " << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
};

// A person who asks to compact a long session gets it compacted even when it is still under its
// target: the scheme runs first, the target is looked at after it. The same holds for a request
// that names a background trigger: only the turn's and the idle job's own runs stop at the target.
// The strategy's switch is for those runs alone: with it off, a compaction asked for still runs.
TEST(CompactionDaemon, ACompactionOnRequestRunsItsSchemeUnderTheTarget) {
  for (const bool switched_on : {true, false}) {
  CompactionDaemon d({{"enabled", switched_on},
                      {"watermarkMode", "absolute_tokens"},
                      {"defaultContextWindowTokens", 200000},
                      {"hardWatermarkTokens", 150000},
                      {"targetAfterCompactTokens", 100000},
                      {"protectedTailTokens", 0},
                      {"protectedTailMinTurns", 1},
                      // Folding is the only enabled scheme, so the idle-cold request folds at once.
                      {"pipeline", json::array({{{"schemeId", "shake"}, {"enabled", false}},
                                                {{"schemeId", "soft-compact"}, {"enabled", false}},
                                                {{"schemeId", "semantic-compact"}, {"enabled", false}},
                                                {{"schemeId", "handoff"}, {"enabled", false}}})}});
  ASSERT_NE(d.port, 0) << d.daemon->err();
  const struct {
    json request;  // sessionId added
    const char* trigger;
  } cases[] = {{{{"strategy", "snap-compact"}}, "manual"}, {{{"trigger", "idle-cold"}}, "idle-cold"}};
  // Switched off, the manual row alone: the same route serves both.
  for (const auto& c : std::span(cases, switched_on ? 2 : 1)) {
    const std::string session = d.post("/api/rpc/session/chat/create", json::object()).value("sessionId", "");
    ASSERT_FALSE(session.empty());
    for (int i = 1; i <= 5; ++i) {
      const std::string answer = std::string(c.trigger) + " answer " + std::to_string(i);
      d.service.push_answer(test::FakeChatAnswer::streamed_text({answer}));
      d.post("/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", request_text(i).substr(0, 4000)}});
      ASSERT_FALSE(test::wait_for_assistant(d.port, kToken, session, answer).is_null());
    }
    json body = c.request;
    body["sessionId"] = session;
    const test::HttpAnswer done = compact_once_idle(d.port, body);
    ASSERT_EQ(done.status, 200u) << done.body;
    const json result = json::parse(done.body);
    EXPECT_EQ(result["compacted"], true) << c.trigger << ": " << done.body;
    EXPECT_TRUE(result.value("strategyUsed", "").ends_with("snap-compact")) << c.trigger << ": " << done.body;
    ASSERT_TRUE(result["audit"].is_object()) << c.trigger << ": " << done.body;
    EXPECT_EQ(result["audit"].value("triggerKind", ""), c.trigger) << done.body;
    EXPECT_LT(result["beforeTokens"].get<std::uint64_t>(), 100000u) << done.body;
    EXPECT_LT(result["afterTokens"].get<std::uint64_t>(), result["beforeTokens"].get<std::uint64_t>()) << done.body;
    EXPECT_GT(result["audit"]["evictedCount"].get<std::uint64_t>(), 0u) << done.body;
    const auto listed = test::http_call(d.port, {"GET", "/api/v1/sessions/compactions?sessionId=" + session,
                                                 {{"authorization", std::string("Bearer ") + kToken}}, ""});
    EXPECT_EQ(json::parse(listed.body, nullptr, false)["records"].size(), 1u) << listed.body;
  }
  }
}

// A semantic selection that pins every episode evicts nothing, so the snap checkpoint after it
// records no pinned episode; a model's handoff summary goes into the checkpoint as written.
TEST(CompactionDaemon, TheRecordCountsOnlyPinsOfAnAppliedPlanAndKeepsTheSummaryAsWritten) {
  CompactionDaemon d({{"watermarkMode", "absolute_tokens"},
                      {"defaultContextWindowTokens", 200000},
                      {"hardWatermarkTokens", 150000},
                      {"targetAfterCompactTokens", 1000},
                      {"skipHandoffIfBelowTokens", 1},
                      {"protectedTailTokens", 0},
                      {"protectedTailMinTurns", 1},
                      {"pipeline", json::array({{{"schemeId", "shake"}, {"enabled", false}},
                                                {{"schemeId", "soft-compact"}, {"enabled", false}},
                                                {{"schemeId", "semantic-compact"},
                                                 {"pinThreshold", 0},
                                                 {"pinBudgetRatio", 0.8},
                                                 {"maxPinnedTokens", 100000},
                                                 {"headroomBackfillEnabled", false}},
                                                {{"schemeId", "handoff"}, {"enabled", false}}})}});
  ASSERT_NE(d.port, 0) << d.daemon->err();
  const struct {
    json request;  // sessionId added
    const char* strategy_used;
    const char* preview_start;
  } cases[] = {{json::object(), "snap-compact", "Snapshot of the older transcript"},
               {{{"strategy", "handoff"}}, "handoff", "\n1. Goal & Scope: keep going \n"}};
  for (const auto& c : cases) {
    const std::string session = d.post("/api/rpc/session/chat/create", json::object()).value("sessionId", "");
    ASSERT_FALSE(session.empty());
    for (int i = 1; i <= 3; ++i) {
      const std::string answer = std::string(c.strategy_used) + " answer " + std::to_string(i);
      d.service.push_answer(test::FakeChatAnswer::streamed_text({answer}));
      d.post("/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", request_text(i).substr(0, 4000)}});
      ASSERT_FALSE(test::wait_for_assistant(d.port, kToken, session, answer).is_null());
    }
    if (c.request.contains("strategy"))  // only the handoff asks the model
      d.service.push_answer(test::FakeChatAnswer::streamed_text({"\n1. Goal & Scope: keep going \n"}));
    json body = c.request;
    body["sessionId"] = session;
    const test::HttpAnswer done = compact_once_idle(d.port, body);
    ASSERT_EQ(done.status, 200u) << done.body;
    const json result = json::parse(done.body);
    EXPECT_EQ(result["strategyUsed"], c.strategy_used) << done.body;
    ASSERT_TRUE(result["audit"].is_object()) << done.body;
    EXPECT_EQ(result["audit"]["pinnedCount"], 0) << done.body;
    EXPECT_EQ(result["audit"].value("summaryPreview", "").rfind(c.preview_start, 0), 0u) << done.body;
    const auto listed = test::http_call(d.port, {"GET", "/api/v1/sessions/compactions?sessionId=" + session,
                                                 {{"authorization", std::string("Bearer ") + kToken}}, ""});
    const json records = json::parse(listed.body, nullptr, false)["records"];
    ASSERT_EQ(records.size(), 1u) << listed.body;
    EXPECT_EQ(records[0]["audit"]["pinnedCount"], 0) << listed.body;
  }
}

// The events of a compaction on request name the session's project as its agent only when the
// agent store holds that agent.
TEST(CompactionDaemon, CompactionEventsNameOnlyAgentsTheStoreKnows) {
  CompactionDaemon d(json::object());
  ASSERT_NE(d.port, 0) << d.daemon->err();
  d.post("/api/agents/save", json{{"agent", {{"id", "agt_alpha"}, {"likeness", "robot"}, {"name", "阿尔法"}, {"model", ""}}}});
  const std::string known = d.post("/api/agents/session", json{{"agentId", "agt_alpha"}}).value("sessionId", "");
  const std::string ghost =
      d.post("/api/rpc/session/chat/create", json{{"projectId", "agt_ghost"}}).value("sessionId", "");
  ASSERT_FALSE(known.empty());
  ASSERT_FALSE(ghost.empty());
  ASSERT_FALSE(fs::exists(d.data_dir / "agents" / "agt_ghost" / "agent.json"));

  test::WsClient ws(d.port, std::string("/ws?token=") + kToken);
  ASSERT_TRUE(ws.read()) << "no greeting";  // every event published from here on reaches this client
  for (const auto& session : {known, ghost}) {
    const auto answer = compact(d.port, json{{"sessionId", session}});
    EXPECT_EQ(answer.status, 200u) << answer.body;
  }
  std::map<std::string, std::vector<json>> agents;  // session → agentId of each event, in order
  std::size_t completed = 0;
  while (completed < 2) {
    const auto frame = ws.read();
    ASSERT_TRUE(frame) << "the compaction events did not all come";
    const json envelope = json::parse(*frame, nullptr, false);
    const std::string name = envelope.value("event", "");
    if (!name.starts_with("session.compaction.")) continue;
    const json payload = json::parse(envelope.value("payloadJson", "null"));
    agents[payload.value("sessionId", "")].push_back(payload["agentId"]);
    completed += name == "session.compaction.completed";
  }
  EXPECT_EQ(agents[known], (std::vector<json>{"agt_alpha", "agt_alpha"}));
  EXPECT_EQ(agents[ghost], (std::vector<json>{nullptr, nullptr}));
}

// The check before a model call measures the model the turn runs on, here the default one with a
// 40000-token window (hard watermark 20000; the strategy's default window would give 100000), and
// adds to the prompt size a call of the turn reported what the turn added to its history since.
TEST(CompactionDaemon, TheCheckBeforeACallMeasuresTheTurnsModelAndWhatTheTurnAddedSinceItsCount) {
  test::FakeOpenAiServer service;
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const fs::path config = data_dir / "plugin" / "datas" / "@velquine.core" / "config.json";
  json providers = json::parse(test::read_text(config));
  providers["providers"][0]["models"] = json::array({json{{"id", "fake-model"}, {"contextWindow", 40000}}});
  test::write_text(config, providers.dump());
  const fs::path models = data_dir / "core" / "models.json";
  json settings = json::parse(test::read_text(models));
  settings["contextStrategy"] = {{"reserveOutputTokens", 0}, {"safetyBufferTokens", 0}, {"hardWatermarkPercent", 50}};
  test::write_text(models, settings.dump());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  test::WsClient ws(port, std::string("/ws?token=") + kToken);

  struct Row {
    const char* name;
    std::uint32_t reported;     // the prompt size the first call reports
    std::size_t written_chars;  // the content its tool call writes, part of what the turn adds
    bool compacts;              // before the second call
  } rows[] = {{"reported above the model's watermark", 25000, 1, true},
              {"reported below it, with what was added since above it", 18000, 12000, true},
              {"reported and added below it", 18000, 1, false}};
  for (const auto& row : rows) {
    const auto created = rpc(port, "session/chat/create", json::object());
    const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
    ASSERT_FALSE(session_id.empty()) << created.body;
    const json args{{"path", "out.txt"}, {"content", std::string(row.written_chars, 'x')}};
    auto calling = test::FakeChatAnswer::calling({{"call_w", "_at_velquine_dot_core_colon_file_dot_write", {args.dump()}}});
    calling.usage = test::FakeUsage{row.reported, 5, std::nullopt};
    service.push_answer(calling);
    service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
    const auto sent = rpc(port, "session/chat/send", json{{"sessionId", session_id}, {"content", "go"}});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    const auto events = turn_events(ws, session_id);
    ASSERT_FALSE(events.empty()) << row.name << ": the turn did not end";
    ASSERT_TRUE(events.back().first == "turn_completed" || events.back().first == "turn_failed") << row.name;
    std::size_t started = 0;
    for (const auto& [name, payload] : events) started += name == "session.compaction.started";
    EXPECT_EQ(started, row.compacts ? 1u : 0u) << row.name;
  }
}


// A turn whose own outputs take its request past the hard watermark compacts the stored session
// only when the session, sized with the provider's last prompt count, is at the watermark too.
// Below it the stored messages stay active, nothing is recorded, no summary is asked for, and the
// completion says it compacted nothing.
TEST(CompactionDaemon, ATurnCompactsTheStoredSessionOnlyWhenItsOwnSizeIsAtTheWatermark) {
  // Hard watermark 50000, target 30000; the handoff summary is the only scheme.
  CompactionDaemon d({{"defaultContextWindowTokens", 100000},
                      {"reserveOutputTokens", 0},
                      {"safetyBufferTokens", 0},
                      {"hardWatermarkPercent", 50},
                      {"skipHandoffIfBelowPercent", 20},
                      {"protectedTailTokens", 2000},
                      {"pipeline", json::array({{{"schemeId", "shake"}, {"enabled", false}},
                                                {{"schemeId", "soft-compact"}, {"enabled", false}},
                                                {{"schemeId", "semantic-compact"}, {"enabled", false}}})}});
  ASSERT_NE(d.port, 0) << d.daemon->err();
  const std::string summary = "\n1. Goal & Scope: keep going\n";
  struct Row {
    const char* name;
    std::uint32_t reported;  // the prompt size the turn's first call reports
    bool compacts;
  } rows[] = {{"the stored session under the watermark", 45000, false},
              {"the stored session at it", 55000, true}};
  for (const auto& row : rows) {
    const std::string session = d.post("/api/rpc/session/chat/create", json::object()).value("sessionId", "");
    ASSERT_FALSE(session.empty());
    for (int i = 1; i <= 3; ++i) {
      const std::string answer = std::string(row.name) + " answer " + std::to_string(i);
      d.service.push_answer(test::FakeChatAnswer::streamed_text({answer}));
      d.post("/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", request_text(i)}});
      ASSERT_FALSE(test::wait_for_assistant(d.port, kToken, session, answer).is_null()) << row.name;
    }
    const std::size_t calls_before = d.service.chat_bodies().size();
    // The tool call's 18000 characters (6000 tokens) take the request past the watermark.
    const json args{{"path", "out.txt"}, {"content", std::string(18000, 'x')}};
    auto calling =
        test::FakeChatAnswer::calling({{"call_w", "_at_velquine_dot_core_colon_file_dot_write", {args.dump()}}});
    calling.usage = test::FakeUsage{row.reported, 5, std::nullopt};
    d.service.push_answer(calling);
    if (row.compacts) d.service.push_answer(test::FakeChatAnswer::streamed_text({summary}));
    d.service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
    test::WsClient ws(d.port, std::string("/ws?token=") + kToken);
    ASSERT_TRUE(ws.read()) << "no greeting";  // every event published from here on reaches this client
    d.post("/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", "go"}});
    const auto events = turn_events(ws, session);
    ASSERT_FALSE(events.empty()) << row.name << ": the turn did not end";
    EXPECT_EQ(events.back().first, "turn_completed") << row.name << ": " << events.back().second.dump();
    std::vector<json> completed;
    for (const auto& [name, payload] : events)
      if (name == "session.compaction.completed") completed.push_back(payload);
    ASSERT_EQ(completed.size(), 1u) << row.name;
    EXPECT_EQ(completed[0]["compacted"], row.compacts) << row.name << ": " << completed[0].dump();
    if (!row.compacts) {
      EXPECT_EQ(completed[0]["strategyUsed"], nullptr) << completed[0].dump();
      EXPECT_EQ(completed[0]["beforeTokens"], completed[0]["afterTokens"]) << completed[0].dump();
    }
    const auto bodies = d.service.chat_bodies();
    std::size_t summaries_asked = 0;
    for (std::size_t i = calls_before; i < bodies.size(); ++i)
      summaries_asked += bodies[i].find("Produce a context handoff") != std::string::npos;
    EXPECT_EQ(summaries_asked, row.compacts ? 1u : 0u) << row.name;
    EXPECT_EQ(bodies.size() - calls_before, row.compacts ? 3u : 2u) << row.name;
    const auto listed = test::http_call(d.port, {"GET", "/api/v1/sessions/compactions?sessionId=" + session,
                                                 {{"authorization", std::string("Bearer ") + kToken}}, ""});
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const json list = json::parse(listed.body);
    EXPECT_EQ(list["records"].size(), row.compacts ? 1u : 0u) << row.name << ": " << listed.body;
    if (row.compacts) {
      EXPECT_GT(list["inactiveCount"].get<std::uint64_t>(), 0u) << listed.body;
      EXPECT_EQ(list["records"][0]["audit"].value("summaryPreview", "").rfind(summary, 0), 0u) << listed.body;
    } else {
      EXPECT_EQ(list["inactiveCount"], 0) << listed.body;
    }
    // The model's last request starts from the checkpoint only when the session was compacted.
    const json last = json::parse(bodies.back());
    std::string first_content;
    for (const auto& m : last["messages"])
      if (m["role"] != "system") {
        first_content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        break;
      }
    EXPECT_EQ(first_content.find("<context_checkpoint>") != std::string::npos, row.compacts)
        << row.name << ": " << first_content.substr(0, 200);
  }
}

}  // namespace
}  // namespace vq::app
