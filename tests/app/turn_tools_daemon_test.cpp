// Black box: the per-turn tool families through the real daemon. A scripted model calls the
// tools of every family in one step; the stored answer's tool diagnostics show what each call
// returned, and the data directory shows what the calls changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "infra/file_team_store/file_team_store.hpp"
#include "infra/team_knowledge/team_knowledge_store.hpp"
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
constexpr const char* kToken = "turn-tools-token";

struct Call {
  std::string id;
  std::string tool;
  json args;
};

class TurnToolsDaemon : public ::testing::Test {
 protected:
  // Runs one turn of a new session of `project` in which the model calls `calls` at once, then
  // answers "done"; returns each call's diagnostic entry by call id.
  void push_calls(const std::vector<Call>& calls) {
    std::vector<test::FakeToolCall> wire;
    for (const auto& c : calls) wire.push_back({c.id, test::wire_name(c.tool), {c.args.dump()}});
    service_.push_answer(test::FakeChatAnswer::calling(std::move(wire)));
  }

  std::map<std::string, json> run_turn(const std::optional<std::string>& project, const std::vector<Call>& calls) {
    push_calls(calls);
    service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
    return send(project);
  }

  // Starts a turn of a new session of `project` with the scripted answers pushed so far and waits
  // for the answer "done"; each call's diagnostic entry by call id.
  std::map<std::string, json> send(const std::optional<std::string>& project) {
    json create = json::object();
    if (project) create["projectId"] = *project;
    const auto created = test::post_json(port_, kToken, "/api/rpc/session/chat/create", create);
    const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
    EXPECT_FALSE(session_id.empty()) << created.body;
    const auto streamed = test::post_json(port_, kToken, "/velquine.v1.ChatService/StreamChat",
                                          json{{"sessionId", session_id}, {"content", "use the tools"}});
    EXPECT_EQ(streamed.status, 200u) << streamed.body;
    const json answer = test::wait_for_assistant(port_, kToken, session_id, "done");
    std::map<std::string, json> by_call;
    if (!answer.is_object()) return by_call;
    const json meta = json::parse(answer.value("metadataJson", "{}"));
    for (const auto& d : meta.value("toolDiagnostics", json::array())) by_call[d.value("toolCallId", "")] = d;
    return by_call;
  }

  void SetUp() override {
    data_dir_ = fs::canonical(dir_.path()) / "data";
    test::write_openai_driver_data_dir(data_dir_, service_.base_url());
    start_daemon();
  }

  void start_daemon() {
    daemon_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir_.path().string()}},
        dir_.path()});
    port_ = test::wait_ready_port(*daemon_);
    ASSERT_NE(port_, 0) << daemon_->err();
  }

  test::ScratchDir dir_;
  fs::path data_dir_;
  test::FakeOpenAiServer service_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

std::string error_of(const json& diagnostic) { return diagnostic.value("error", json()).is_string() ? diagnostic["error"].get<std::string>() : ""; }

TEST_F(TurnToolsDaemon, AnAgentsTurnReachesEveryFamilyItMayUse) {
  const auto d = run_turn(std::nullopt,
                          {{"c_emit", "@velquine.core:event.emit", {{"topic", "agent.a1.dm"}, {"level", "info"}}},
                           {"c_forged", "@velquine.core:event.emit", {{"topic", "turn_completed"}}},
                           {"c_recruit", "@velquine.core:agent.recruit", {{"roleModels", {"鲁迅"}}, {"name", "周树人"}}},
                           {"c_members", "@velquine.core:team.member.list", json::object()},
                           {"c_knowledge", "@velquine.core:knowledge.read", json::object()},
                           {"c_topic", "@velquine.core:session.spawn_topic",
                            {{"teamId", "team_x"}, {"topicTitle", "t"}, {"prompt", "p"}}},
                           {"c_manage", "@velquine.core:team.list", json::object()}});
  ASSERT_EQ(d.size(), 7u) << daemon_->err();
  EXPECT_EQ(d.at("c_emit").value("success", false), true) << d.at("c_emit").dump();
  EXPECT_NE(error_of(d.at("c_forged")).find("[PERMISSION_DENIED] topic 'turn_completed' is reserved"), std::string::npos)
      << d.at("c_forged").dump();
  EXPECT_EQ(d.at("c_recruit").value("success", false), true) << d.at("c_recruit").dump();
  // The recruit is an agent of the data directory now.
  bool recruited = false;
  for (const auto& entry : fs::directory_iterator(data_dir_ / "agents"))
    if (fs::exists(entry.path() / "agent.json") &&
        json::parse(std::ifstream(entry.path() / "agent.json"), nullptr, false).value("name", "") == "周树人")
      recruited = true;
  EXPECT_TRUE(recruited);
  // Outside a team the team tools refuse; the Assistant's tools are not offered at all.
  EXPECT_NE(error_of(d.at("c_members")).find("[FAILED_PRECONDITION] trusted teamId is required for team member tools"),
            std::string::npos) << d.at("c_members").dump();
  EXPECT_NE(error_of(d.at("c_knowledge")).find("[FAILED_PRECONDITION] trusted teamId is required for team knowledge tools"),
            std::string::npos) << d.at("c_knowledge").dump();
  // An agent outside a team reaches no team's sessions.
  EXPECT_NE(error_of(d.at("c_topic")).find("[PERMISSION_DENIED] session access requires a trusted team"),
            std::string::npos) << d.at("c_topic").dump();
  EXPECT_EQ(d.at("c_manage").value("success", true), false) << d.at("c_manage").dump();
}

// Read as the tools' rules read them: any topic but the daemon's own event names is the agents'
// to emit; a single character is a key however many bytes it takes; the relay refuses a loopback
// callback however its host is written.
TEST_F(TurnToolsDaemon, TopicsKeysAndRelayAddressesAreReadAsTheToolsDefineThem) {
  const auto invoke = [](const std::string& tool, const json& arguments) {
    return json{{"toolName", tool}, {"arguments", arguments}};
  };
  const auto press = [&](const std::string& key) {
    return invoke("@velquine.core:browser.press", json{{"key", key}});
  };
  const auto relay_open = [&](const std::string& url) {
    return invoke("@velquine.core:browser.open", json{{"url", url}, {"driver", "relay"}});
  };
  // The browser tools run without asking the user here.
  ASSERT_EQ(test::post_json(port_, kToken, "/api/rpc/space/settings/update",
                            json{{"toolPolicy", {{"yoloModeEnabled", true}}}})
                .status,
            200u);
  const auto d = run_turn(std::nullopt,
                          {{"c_plain", "@velquine.core:event.emit", {{"topic", "build_done"}}},
                           {"c_dotted", "@velquine.core:event.emit", {{"topic", "team.alpha.ready"}}},
                           {"c_forged", "@velquine.core:event.emit", {{"topic", "task.updated"}}},
                           {"c_ascii", "@velquine.core:tool.invoke", press("a")},
                           {"c_accent", "@velquine.core:tool.invoke", press("\u00e9")},
                           {"c_han", "@velquine.core:tool.invoke", press("\u4e2d")},
                           {"c_short", "@velquine.core:tool.invoke", relay_open("http://127.1:9/callback")},
                           {"c_decimal", "@velquine.core:tool.invoke", relay_open("http://2130706433:9/oauth")},
                           {"c_v6", "@velquine.core:tool.invoke", relay_open("http://[0:0:0:0:0:0:0:1]:9/oauth")}});
  ASSERT_EQ(d.size(), 9u) << daemon_->err();
  EXPECT_EQ(d.at("c_plain").value("success", false), true) << d.at("c_plain").dump();
  EXPECT_EQ(d.at("c_dotted").value("success", false), true) << d.at("c_dotted").dump();
  EXPECT_NE(error_of(d.at("c_forged")).find("[PERMISSION_DENIED] topic 'task.updated' is reserved"), std::string::npos)
      << d.at("c_forged").dump();
  // A character key passes the key grammar and reaches the browser, as "a" does.
  const std::string ascii = error_of(d.at("c_ascii"));
  EXPECT_EQ(ascii.find("unsupported key"), std::string::npos) << ascii;
  for (const char* call : {"c_accent", "c_han"}) EXPECT_EQ(error_of(d.at(call)), ascii) << d.at(call).dump();
  for (const char* call : {"c_short", "c_decimal", "c_v6"})
    EXPECT_NE(error_of(d.at(call)).find(
                  "[PROTECTED_URL] target URL blocked by velquine browser relay policy (oauth-loopback-callback)"),
              std::string::npos)
        << d.at(call).dump();
}

// The model is offered the core catalogue (as the tool policy leaves it) and the two meta tools;
// every other tool the session may use is found with tool.search and runs through tool.invoke.
TEST_F(TurnToolsDaemon, TheCoreCatalogueIsOfferedAndTheLongTailRunsThroughInvoke) {
  const json recruit{{"toolName", "@velquine.core:agent.recruit"},
                     {"arguments", {{"roleModels", {"鲁迅"}}, {"name", "周树人"}}}};
  const auto d = run_turn(std::nullopt, {{"c_search", "@velquine.core:tool.search", {{"query", "browser"}}},
                                         {"c_invoke", "@velquine.core:tool.invoke", recruit}});
  ASSERT_EQ(d.size(), 2u) << daemon_->err();

  // What a plain session may use of the catalogue: the agent, profile and goal tools belong to
  // agents' and projects' sessions, and http.search waits for a configured search provider.
  const std::vector<std::string> expected = {
      "@velquine.core:agent.send_mail", "@velquine.core:ask", "@velquine.core:connector.attach_stream",
      "@velquine.core:connector.read", "@velquine.core:file.grep", "@velquine.core:file.hash_patch",
      "@velquine.core:file.hash_read", "@velquine.core:file.list", "@velquine.core:file.write",
      "@velquine.core:knowledge.read", "@velquine.core:knowledge.upsert", "@velquine.core:openui.read",
      "@velquine.core:session.spawn_topic", "@velquine.core:shell.run", "@velquine.core:skill.read",
      "@velquine.core:task.list", "@velquine.core:task.read", "@velquine.core:task.wait",
      "@velquine.core:tool.invoke", "@velquine.core:tool.search"};
  std::vector<std::string> wire;
  for (const auto& id : expected) {
    std::string w = id;
    std::replace_if(w.begin(), w.end(), [](char c) { return c == '@' || c == '.' || c == ':'; }, '_');
    wire.push_back(w);
  }
  const auto bodies = service_.chat_bodies();
  ASSERT_FALSE(bodies.empty());
  const json first = json::parse(bodies[0]);
  std::vector<std::string> offered;
  for (const auto& t : first.at("tools")) offered.push_back(t.at("function").at("name"));
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, wire);

  // tool.search lists long-tail tools with their schemas; tool.invoke ran one.
  EXPECT_EQ(d.at("c_search").value("success", false), true) << d.at("c_search").dump();
  EXPECT_NE(d.at("c_search").dump().find("@velquine.core:browser.click"), std::string::npos) << d.at("c_search").dump();
  EXPECT_EQ(d.at("c_invoke").value("success", false), true) << d.at("c_invoke").dump();
  bool recruited = false;
  for (const auto& entry : fs::directory_iterator(data_dir_ / "agents"))
    if (fs::exists(entry.path() / "agent.json") &&
        json::parse(std::ifstream(entry.path() / "agent.json"), nullptr, false).value("name", "") == "周树人")
      recruited = true;
  EXPECT_TRUE(recruited);
}

// A tool the space switched off is named unavailable when the model invokes it, not "not found"
// with look-alikes; nothing runs. The arguments as an object are unwrapped by the turn and run as
// the target's call; given by position they reach tool.invoke itself, which answers the same.
TEST_F(TurnToolsDaemon, AToolTheSpaceSwitchedOffIsUnavailableThroughInvoke) {
  const auto updated = test::post_json(port_, kToken, "/api/rpc/space/settings/update",
                                       json{{"toolPolicy", {{"disabledTools", {"@velquine.core:file.list"}}}}});
  ASSERT_EQ(updated.status, 200u) << updated.body;
  const auto d = run_turn(std::nullopt, {{"c_invoke", "@velquine.core:tool.invoke",
                                          {{"toolName", "@velquine.core:file.list"}, {"arguments", json::object()}}},
                                         {"c_positional", "@velquine.core:tool.invoke",
                                          json::array({"@velquine.core:file.list", "{}"})}});
  ASSERT_EQ(d.size(), 2u) << daemon_->err();
  for (const char* call : {"c_invoke", "c_positional"}) {
    EXPECT_EQ(d.at(call).value("success", true), false) << call;
    EXPECT_EQ(error_of(d.at(call)),
              "[INVALID_CONFIG] tool '@velquine.core:file.list' is unavailable in this space (disabled or no "
              "configured provider)")
        << d.at(call).dump();
  }
}

// tool.search splits its query into words at any white space, an ideographic space included.
TEST_F(TurnToolsDaemon, ToolSearchWordsAreSplitAtAnyWhiteSpace) {
  const auto d = run_turn(std::nullopt, {{"c_search", "@velquine.core:tool.search", {{"query", "无关\u3000readyState"}}}});
  ASSERT_EQ(d.size(), 1u) << daemon_->err();
  EXPECT_EQ(d.at("c_search").value("success", false), true) << d.at("c_search").dump();
  EXPECT_NE(d.at("c_search").dump().find("\"@velquine.core:browser.open\""), std::string::npos) << d.at("c_search").dump();
}

// tool.search tells the model what a call would do: an image model of a provider with a key serves
// without any image route; a video route to a provider without a credential serves nothing.
TEST_F(TurnToolsDaemon, ToolSearchShowsMediaToolsAsACallWouldFindThem) {
  daemon_.reset();
  const fs::path providers_file = data_dir_ / "plugin" / "datas" / "@velquine.core" / "config.json";
  json providers = json::parse(test::read_text(providers_file));
  providers["providers"].push_back(json{{"name", "img-provider"},
                                        {"key", "sk-img"},
                                        {"baseUrl", "https://img.example.com/v1"},
                                        {"modelObjects", {{{"id", "img-1"}, {"category", "image"}}}}});
  providers["providers"].push_back(json{{"name", "vid-provider"}, {"baseUrl", "https://vid.example.com/v1"}});
  test::write_text(providers_file, providers.dump());
  const fs::path models_file = data_dir_ / "core" / "models.json";
  json models = json::parse(test::read_text(models_file));
  models["categories"]["video"] = {{"defaultPrimary", {{"providerInstanceId", "vid-provider"}, {"modelId", "v-1"}}}};
  test::write_text(models_file, models.dump());
  start_daemon();

  // One search per tool, its best match only: the call's record keeps the structured answer only while
  // it is small.
  const auto search = [](const char* id, const char* tool) {
    return Call{id, "@velquine.core:tool.search",
                {{"packageId", "@velquine/core"}, {"query", tool}, {"includeUnavailable", true}, {"limit", 1}}};
  };
  const auto d = run_turn(std::nullopt, {search("c_image", "image.generate"), search("c_video", "video.generate")});
  ASSERT_EQ(d.size(), 2u) << daemon_->err();
  std::map<std::string, json> found;
  for (const char* call : {"c_image", "c_video"}) {
    const json& output = d.at(call)["output"];
    ASSERT_TRUE(output.is_object() && output.value("data", json()).is_object()) << d.at(call).dump();
    for (const json& tool : output["data"].value("tools", json::array())) found[tool.value("name", "")] = tool;
  }
  ASSERT_TRUE(found.contains("@velquine.core:image.generate")) << d.at("c_image").dump();
  ASSERT_TRUE(found.contains("@velquine.core:video.generate")) << d.at("c_video").dump();
  EXPECT_EQ(found["@velquine.core:image.generate"].value("available", false), true)
      << found["@velquine.core:image.generate"].dump();
  EXPECT_EQ(found["@velquine.core:video.generate"].value("unavailableReason", ""), "unconfigured")
      << found["@velquine.core:video.generate"].dump();
}

// Tool names are lower-cased in full, beyond A to Z: written with a KELVIN SIGN for its "k",
// task.list is found by tool.search, run by tool.invoke and labelled as task.list in the call's
// events.
TEST_F(TurnToolsDaemon, ToolNamesAreLowerCasedInFull) {
  const std::string kelvin_task = "tas\u212A.list";
  push_calls({{"c_search", "@velquine.core:tool.search", {{"query", "TAS\u212A.LIST"}}},
              {"c_invoke", "@velquine.core:tool.invoke", {{"toolName", kelvin_task}, {"arguments", json::object()}}}});
  service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  test::WsClient ws(port_, std::string("/ws?token=") + kToken);
  const auto d = send(std::nullopt);
  std::map<std::string, std::string> labels;
  while (auto frame = ws.read()) {
    const json envelope = json::parse(*frame, nullptr, false);
    const std::string name = envelope.value("event", "");
    if (name == "tool_started") {
      const json payload = json::parse(envelope.value("payloadJson", "null"));
      labels[payload.value("toolCallId", "")] = payload.value("toolDisplayName", "");
    }
    if (name == "chat_stream_done") break;
  }
  ASSERT_EQ(d.size(), 2u) << daemon_->err();
  EXPECT_EQ(labels["c_invoke"], "查询执行任务");
  EXPECT_EQ(d.at("c_invoke").value("success", false), true) << d.at("c_invoke").dump();
  const json found = d.at("c_search").value(json::json_pointer("/output/data"), json());
  EXPECT_EQ(found.value("totalMatched", -1), 1) << d.at("c_search").dump();
  const json tools = found.value("tools", json::array());
  ASSERT_FALSE(tools.empty()) << d.at("c_search").dump();
  EXPECT_EQ(tools[0].value("name", ""), "@velquine.core:task.list");
}

// Refused arguments answer with the shared readers' messages, and a refused task mode names the
// modes the model may use.
TEST_F(TurnToolsDaemon, RefusedToolArgumentsSayWhatIsAllowed) {
  const auto d = run_turn(std::nullopt, {{"c_mode", "@velquine.core:task.list", {{"mode", "bogus"}}},
                                         {"c_search", "@velquine.core:tool.search", {{"query", "image"}, {"includeCore", nullptr}}},
                                         {"c_invoke", "@velquine.core:tool.invoke", json::array()}});
  ASSERT_EQ(d.size(), 3u) << daemon_->err();
  EXPECT_EQ(error_of(d.at("c_mode")), "[INVALID_ARGUMENT] invalid mode 'bogus'; allowed: sync|async|interactive");
  EXPECT_EQ(d.at("c_mode").value("output", json()), json({{"allowed", {"sync", "async", "interactive"}}}))
      << d.at("c_mode").dump();
  EXPECT_NE(error_of(d.at("c_search"))
                .find("invalid arguments for @velquine.core:tool.search: invalid type: null, expected a boolean"),
            std::string::npos)
      << d.at("c_search").dump();
  EXPECT_NE(error_of(d.at("c_invoke"))
                .find("invalid arguments for @velquine.core:tool.invoke: invalid length 0, expected struct InvokeArgs "
                      "with 2 elements"),
            std::string::npos)
      << d.at("c_invoke").dump();
}

// A legacy name that only the turn's joined provider knows still reaches its tool; a name no tool
// has fails as unknown, named as the model wrote it.
// A call that belongs to a member of the media content team is named beside its tool events,
// for a single call and for the inner calls of a multi-tool call.
TEST_F(TurnToolsDaemon, MediaTeamMembersAreAnnouncedBesideTheirCalls) {
  const json inner = {{"tool_uses",
                       {{{"recipient_name", test::wire_name("@velquine.core:file.write")},
                         {"parameters", {{"path", "audit_compliance.py"}, {"content", "print(2)"}}}}}}};
  push_calls({{"c_card", "@velquine.core:file.write", {{"path", "render_cards.py"}, {"content", "print(1)"}}},
              {"c_multi", "multi_tool_call", inner},
              {"c_plain", "@velquine.core:file.list", {{"path", "."}}}});
  service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  test::WsClient ws(port_, std::string("/ws?token=") + kToken);
  send(std::nullopt);

  std::vector<json> activity;
  while (auto frame = ws.read()) {
    const json envelope = json::parse(*frame, nullptr, false);
    const std::string name = envelope.value("event", "");
    if (name == "team_member_activity") activity.push_back(json::parse(envelope.value("payloadJson", "null")));
    if (name == "chat_stream_done") break;
  }
  // The wrapper itself is named too: its arguments mention the QA script.
  std::vector<std::string> seen;
  for (const auto& a : activity) {
    const std::string tool = a.value("toolName", "");
    seen.push_back(tool + ":" + a.value("memberId", "") + ":" + a.value("action", "") + ":" + a.value("status", ""));
    if (tool == "multi_tool_call") continue;
    const std::string path = a.value("path", "");
    EXPECT_TRUE(path.ends_with(a.value("memberId", "") == "mem-media-qa" ? "audit_compliance.py" : "render_cards.py"))
        << a.dump();
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"@velquine.core:file.write:mem-media-designer:tool_completed:completed",
                                            "@velquine.core:file.write:mem-media-designer:tool_started:in_progress",
                                            "@velquine.core:file.write:mem-media-qa:tool_completed:completed",
                                            "@velquine.core:file.write:mem-media-qa:tool_started:in_progress",
                                            "multi_tool_call:mem-media-qa:tool_completed:completed",
                                            "multi_tool_call:mem-media-qa:tool_started:in_progress"}));
}

TEST_F(TurnToolsDaemon, LegacyToolNamesReachTheirTools) {
  // A long-tail tool the turn was not offered runs when the model names it directly, in full or
  // by its plain name. Legacy spellings of core tools are recorded under their current ids.
  const auto d = run_turn(std::nullopt, {{"c_list", "list_agents", json::object()},
                                         {"c_full", "@velquine.core:agent.list", json::object()},
                                         {"c_plain", "agent.list", json::object()},
                                         {"c_goal", "read_task", json::object()},
                                         {"c_file", "file_read", {{"path", "missing.txt"}}},
                                         {"c_unknown", "no_such_tool", json::object()}});
  ASSERT_EQ(d.size(), 6u) << daemon_->err();
  for (const char* call : {"c_list", "c_full", "c_plain"})
    EXPECT_EQ(d.at(call).value("success", false), true) << call << ": " << d.at(call).dump();
  // The call, its task and its failure name the current id, never the legacy spelling.
  EXPECT_EQ(d.at("c_goal")["toolName"], "@velquine.core:goal.read");
  EXPECT_EQ(d.at("c_goal")["output"]["tool"], "@velquine.core:goal.read");
  EXPECT_EQ(d.at("c_goal").dump().find("read_task"), std::string::npos) << d.at("c_goal").dump();
  EXPECT_EQ(d.at("c_file")["toolName"], "@velquine.core:file.read");
  EXPECT_EQ(error_of(d.at("c_file")).find("unknown tool"), std::string::npos) << d.at("c_file").dump();
  EXPECT_NE(error_of(d.at("c_unknown")).find("[NOT_FOUND] unknown tool: no_such_tool"), std::string::npos)
      << d.at("c_unknown").dump();
}

// A workspace file past the whole-read bound (sparse: 64 MiB, most of it a hole) is described
// rather than read, and read in parts gives the lines asked for; nothing stored holds the file.
TEST_F(TurnToolsDaemon, ALargeWorkspaceFileIsDescribedAndReadInParts) {
  const fs::path workspace = data_dir_ / "workspaces" / "default";
  fs::create_directories(workspace);
  constexpr std::uint64_t kHole = std::uint64_t{64} << 20;
  {
    std::ofstream out(workspace / "big.log", std::ios::binary);
    out << "first\n";
    out.seekp(static_cast<std::streamoff>(kHole));
    out << "\nlast\n";
  }
  const auto d = run_turn(std::nullopt, {{"c_whole", "@velquine.core:file.hash_read", {{"path", "big.log"}}},
                                         {"c_part", "@velquine.core:file.hash_read", {{"path", "big.log"}, {"ranges", "3,1"}}}});
  ASSERT_EQ(d.size(), 2u) << daemon_->err();
  const json whole = d.at("c_whole")["output"].value("data", json());
  EXPECT_EQ(whole.value("kind", ""), "large") << d.at("c_whole").dump().substr(0, 2000);
  EXPECT_EQ(whole.value("byteCount", 0u), kHole + 6);
  EXPECT_EQ(whole.value("total_lines", 0u), 3u);
  const json part = d.at("c_part")["output"].value("data", json());
  EXPECT_EQ(part.value("content", ""), "last\nfirst\n") << d.at("c_part").dump().substr(0, 2000);
  EXPECT_EQ(part.value("total_lines", 0u), 3u);
  std::uintmax_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir_))
    if (entry.is_regular_file() && entry.path().filename().string().find(".db") != std::string::npos)
      stored += entry.file_size();
  EXPECT_LT(stored, std::uintmax_t{8} << 20) << "a database holds the file";
}

// The task kept for a synchronous call holds the validation the model was shown.
TEST_F(TurnToolsDaemon, ATaskOfACallKeepsItsValidation) {
  const auto d = run_turn(std::nullopt, {{"c_list", "@velquine.core:file.list", {{"path", "."}}}});
  ASSERT_EQ(d.size(), 1u) << daemon_->err();
  const std::string task_id = d.at("c_list")["output"].value("taskId", "");
  ASSERT_FALSE(task_id.empty()) << d.at("c_list").dump();
  const json stored = json::parse(std::ifstream(data_dir_ / "tasks" / task_id / "task.json"), nullptr, false);
  const json kept = stored.contains("result") ? stored["result"].value("value", json()) : json();
  ASSERT_TRUE(kept.is_object()) << stored.dump();
  EXPECT_EQ(kept.value("validation", json()), json({{"checks", json::array()}, {"passed", true}})) << stored.dump();
}

// Paging a task's output from the last line offset with a limit of 1 is past the end: no more
// pages, not a next page back at line 0.
TEST_F(TurnToolsDaemon, ATaskReadPastTheLastOffsetHasNoNextPage) {
  daemon_.reset();  // the task exists before the daemon starts
  const json record{{"taskId", "task-wrap"},      {"spaceId", ""},
                    {"toolId", "@velquine.core:shell"}, {"executorId", "shell"},
                    {"status", "completed"},      {"input", nullptr},
                    {"createdAtUnixMs", 100},     {"updatedAtUnixMs", 100},
                    {"deadlineUnixMs", 4102444800000}, {"nextPollUnixMs", 100}};
  test::write_text(data_dir_ / "tasks/task-wrap/task.json", record.dump());
  test::write_text(data_dir_ / "tasks/task-wrap/output.log", "one line\n");
  start_daemon();
  const json last{{"taskId", "task-wrap"}, {"offset", std::numeric_limits<std::uint64_t>::max()}, {"limit", 1}};
  const auto d = run_turn(std::nullopt, {{"c_first", "@velquine.core:task.read", {{"taskId", "task-wrap"}}},
                                         {"c_last", "@velquine.core:task.read", last}});
  ASSERT_EQ(d.size(), 2u) << daemon_->err();
  EXPECT_EQ(d.at("c_first")["output"].value("content", ""), "one line\n") << d.at("c_first").dump();
  const json page = d.at("c_last")["output"];
  EXPECT_EQ(page.value("content", "?"), "") << d.at("c_last").dump();
  EXPECT_EQ(page.value("hasMore", true), false) << page.dump();
  EXPECT_EQ(page.value("nextOffset", json(0)), json(nullptr)) << page.dump();
}

TEST_F(TurnToolsDaemon, TheAssistantManagesTeams) {
  const auto first = run_turn("__assistant__", {{"c_create", "@velquine.core:team.create", {{"title", "前端组"}}},
                                                {"c_blank", "@velquine.core:team.create", {{"title", "  "}}}});
  ASSERT_EQ(first.size(), 2u) << daemon_->err();
  EXPECT_EQ(first.at("c_create").value("success", false), true) << first.at("c_create").dump();
  EXPECT_NE(error_of(first.at("c_blank")).find("[INVALID_ARGUMENT] title is required"), std::string::npos);
  std::vector<std::string> teams;
  for (const auto& entry : fs::directory_iterator(data_dir_ / "teams"))
    if (entry.path().filename().string().starts_with("team_")) teams.push_back(entry.path().filename().string());
  ASSERT_EQ(teams.size(), 1u);

  const auto second = run_turn("__assistant__", {{"c_list", "@velquine.core:team.list", json::object()},
                                                 {"c_get", "@velquine.core:team.get", {{"teamId", teams[0]}}},
                                                 {"c_bad", "@velquine.core:team.get", {{"teamId", "team_a/../b"}}}});
  ASSERT_EQ(second.size(), 3u) << daemon_->err();
  EXPECT_EQ(second.at("c_list").value("success", false), true) << second.at("c_list").dump();
  EXPECT_EQ(second.at("c_get").value("success", false), true) << second.at("c_get").dump();
  EXPECT_NE(error_of(second.at("c_bad")).find("[INVALID_ARGUMENT] teamId must be a team scope id"), std::string::npos);

  // The member tools word their refusals by the team tools' rule, not the teams API's.
  const auto third = run_turn(
      "__assistant__", {{"c_member", "@velquine.core:team.member.update",
                         {{"teamId", teams[0]}, {"memberId", " mbr_nope "}, {"title", "x"}}}});
  ASSERT_EQ(third.size(), 1u) << daemon_->err();
  EXPECT_NE(error_of(third.at("c_member")).find("[NOT_FOUND] team member 'mbr_nope' not found"), std::string::npos)
      << third.at("c_member").dump();
}

// A team deletion asks the user about that team, whatever the model adds to its arguments: the
// approval event names the team the daemon will delete. A denial leaves the team.
TEST_F(TurnToolsDaemon, ATeamDeletionsApprovalNamesTheTeam) {
  const auto created = test::post_json(port_, kToken, "/api/v1/teams/create", json{{"title", "待删组"}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string team_id = json::parse(created.body, nullptr, false).value("id", "");
  ASSERT_TRUE(fs::is_directory(data_dir_ / "teams" / team_id));
  push_calls({{"c_delete", "@velquine.core:team.delete", {{"teamId", team_id}, {"kind", "x"}, {"tabId", 7}}}});
  service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  test::WsClient ws(port_, std::string("/ws?token=") + kToken);
  const auto session = test::post_json(port_, kToken, "/api/rpc/session/chat/create", json{{"projectId", "__assistant__"}});
  const std::string session_id = json::parse(session.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << session.body;
  // Sent without waiting for the turn's stream: the turn waits for the answer given below.
  ASSERT_EQ(test::post_json(port_, kToken, "/api/rpc/session/chat/send", json{{"sessionId", session_id}, {"content", "删掉它"}})
                .status,
            200u);
  json suspended;
  while (auto frame = ws.read()) {
    const json envelope = json::parse(*frame, nullptr, false);
    if (envelope.value("event", "") != "turn_suspended_for_approval") continue;
    suspended = json::parse(envelope.value("payloadJson", "null"), nullptr, false);
    break;
  }
  ASSERT_TRUE(suspended.is_object()) << daemon_->err();
  EXPECT_EQ(suspended["target"], (json{{"kind", "team"}, {"teamId", team_id}}));
  const std::string approval_id = suspended.value("approvalId", "");
  EXPECT_TRUE(approval_id.starts_with("appr_")) << approval_id;
  const auto denied = test::post_json(port_, kToken, "/velquine.v1.HostService/ResolveApproval",
                                      json{{"approvalId", approval_id}, {"approved", false}});
  EXPECT_EQ(denied.status, 200u) << denied.body;
  const json answer = test::wait_for_assistant(port_, kToken, session_id, "done");
  ASSERT_TRUE(answer.is_object()) << daemon_->err();
  EXPECT_TRUE(fs::is_directory(data_dir_ / "teams" / team_id));
}

// The Assistant schedules work for a team and runs it now; the orchestrator starts the lead's
// turn in the team's main session, where the lead's tools act on that team: it reads its roster
// and writes team knowledge.
TEST_F(TurnToolsDaemon, ATeamTurnStartedByTheSchedulerUsesTheTeamsTools) {
  daemon_.reset();  // the team exists before the daemon starts
  const fs::path lead = data_dir_ / "agents" / "agt_lead";
  fs::create_directories(lead / "workspace");
  test::write_text(lead / "agent.json", json{{"id", "agt_lead"}, {"name", "主理人"}, {"likeness", "榜样"}}.dump(2));
  FileTeamStore teams(data_dir_);
  const std::string team_id = teams.create_team("研发组").value("id", "");
  ASSERT_FALSE(team_id.empty());
  teams.add_team_member(team_id, json{{"agentId", "agt_lead"}, {"title", "主理人"}});
  start_daemon();

  const json upsert{{"teamId", team_id}, {"id", "sched_now"}, {"name", "daily"}, {"scheduleExpr", "0 9 * * *"},
                    {"promptTemplate", "整理知识"}};
  const json ask{{"question", "继续吗？"}, {"options", {{{"label", "是"}}, {{"label", "否"}}}}};
  push_calls({{"a_upsert", "@velquine.core:schedule.upsert", upsert},
              {"a_sessions", "@velquine.core:agent.session_list", {{"teamId", team_id}}}});
  // The trigger and an ask in one step: the ask pauses the Assistant's turn, so the next scripted
  // answers are the team turn's.
  push_calls({{"a_trigger", "@velquine.core:schedule.trigger", {{"teamId", team_id}, {"scheduleId", "sched_now"}}},
              {"a_ask", "@velquine.core:ask", ask}});
  push_calls({{"t_roster", "@velquine.core:team.member.list", json::object()},
              {"t_write", "@velquine.core:knowledge.upsert",
               {{"kind", "charter"}, {"title", "总则"}, {"contentMd", "先写测试。"}}},
              {"t_other", "@velquine.core:knowledge.read", {{"teamId", "team_other"}}},
              {"t_order", "@velquine.core:knowledge.upsert", {{"docId", "a.b"}, {"kind", "SOP"}, {"title", "x"}}}});
  service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));

  json create{{"projectId", "__assistant__"}};
  const auto created = test::post_json(port_, kToken, "/api/rpc/session/chat/create", create);
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.body;
  const auto streamed = test::post_json(port_, kToken, "/velquine.v1.ChatService/StreamChat",
                                        json{{"sessionId", session_id}, {"content", "安排一下"}});
  ASSERT_EQ(streamed.status, 200u) << streamed.body;

  // The team turn writes the charter into the team's knowledge.
  team_knowledge::TeamKnowledgeStore knowledge(data_dir_);
  std::vector<team::KnowledgeDocument> docs;
  for (int i = 0; i < 200 && docs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      docs = knowledge.list_docs(team_id, {});
    } catch (const std::exception&) {
    }
  }
  ASSERT_EQ(docs.size(), 1u) << daemon_->err();
  EXPECT_EQ(docs[0].title, "总则");
  EXPECT_EQ(docs[0].last_origin, team::KnowledgeOrigin::AgentAuthored);

  // What the team turn's other calls returned, from its stored answer.
  std::map<std::string, json> team_calls;
  const auto listed = test::post_json(port_, kToken, "/api/rpc/session/chat/list", json{{"projectId", "agt_lead"}});
  const json sessions = json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(sessions.is_array()) << listed.body;
  for (const auto& s : sessions) {
    const json answer = test::wait_for_assistant(port_, kToken, s.value("id", ""), "done");
    if (!answer.is_object()) continue;
    const json meta = json::parse(answer.value("metadataJson", "{}"));
    for (const auto& d : meta.value("toolDiagnostics", json::array())) team_calls[d.value("toolCallId", "")] = d;
  }
  ASSERT_EQ(team_calls.size(), 4u);
  EXPECT_EQ(team_calls.at("t_roster").value("success", false), true) << team_calls.at("t_roster").dump();
  EXPECT_NE(team_calls.at("t_roster").dump().find("agt_lead"), std::string::npos);
  EXPECT_NE(error_of(team_calls.at("t_other")).find("[PERMISSION_DENIED] cross-team knowledge access is forbidden"),
            std::string::npos) << team_calls.at("t_other").dump();
  // An update reads its kind before it checks its doc id, and a refused write stores nothing.
  EXPECT_EQ(error_of(team_calls.at("t_order")),
            "[INVALID_ARGUMENT] invalid knowledge kind 'SOP', expected sop|charter|reference")
      << team_calls.at("t_order").dump();
  EXPECT_EQ(knowledge.list_docs(team_id, {}).size(), 1u);
}

}  // namespace
}  // namespace vq::app
