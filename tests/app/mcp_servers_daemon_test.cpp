// Black box: a registered MCP server reaches the agents through the real daemon. Registering
// starts nothing; the first use starts it and its tools join the space's tools; a turn's model
// calls one and gets its answer; a killed server starts again at the next use; the daemon's
// end (orderly or not) leaves no server running.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kMcpToken = "mcp-servers-token";

// No such process, or only its exit status is left (a zombie whose reaper has not come yet).
bool mcp_process_gone(long long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] == 'Z';
}

// Polls until the process has gone (at most 20 s); whether it went is the answer.
bool wait_mcp_process_gone(long long pid) {
  for (int i = 0; i < 400 && !mcp_process_gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return mcp_process_gone(pid);
}

class McpServersDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fs::canonical(dir_.path()) / "data";
    test::write_openai_driver_data_dir(data_dir_, service_.base_url());
    daemon_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kMcpToken}, {"HOME", dir_.path().string()}},
        dir_.path()});
    port_ = test::wait_ready_port(*daemon_);
    ASSERT_NE(port_, 0) << daemon_->err();
  }

  json post(const std::string& target, const json& body) {
    const auto answer = test::post_json(port_, kMcpToken, target, body);
    last_status_ = answer.status;
    return json::parse(answer.body, nullptr, false);
  }
  // The server list entry of `name` (null when it is not listed).
  json listed(const std::string& name) {
    for (const auto& s : post("/api/rpc/mcp/server/list", json::object()).value("servers", json::array()))
      if (s.value("name", "") == name) return s;
    return nullptr;
  }
  json list() { return post("/api/rpc/mcp/server/list", json::object()); }
  // The names ListTools gives for the default space.
  std::vector<std::string> tool_names() {
    std::vector<std::string> names;
    for (const auto& t : post("/velquine.v1.HostService/ListTools", json::object()).value("tools", json::array()))
      names.push_back(t.value("name", ""));
    return names;
  }
  // A fake server under `name`, logging what it receives to "<name>.log" and listing the
  // `extra_tools` (comma-separated) besides its own.
  void register_fake(const std::string& mode, const std::string& name = "fake", const std::string& extra_tools = "") {
    json env = {{"FAKE_MCP_LOG", (dir_ / (name + ".log")).string()}};
    if (!extra_tools.empty()) env["FAKE_MCP_TOOLS"] = extra_tools;
    const json added = post("/api/rpc/mcp/server/register",
                            json{{"name", name}, {"command", test::fake_mcp_server()}, {"args", {mode}}, {"env", env}});
    ASSERT_EQ(last_status_, 200u) << added.dump();
  }
  // How often the server of that name was started: each start sends one "initialize".
  int starts(const std::string& name) {
    std::ifstream log(dir_ / (name + ".log"));
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find(R"("method":"initialize")") != std::string::npos;
    return n;
  }
  test::HttpAnswer get(const std::string& target) {
    return test::http_call(port_, {"GET", target, {{"authorization", std::string("Bearer ") + kMcpToken}}, ""});
  }

  test::ScratchDir dir_;
  fs::path data_dir_;
  test::FakeOpenAiServer service_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
  unsigned last_status_ = 0;
};

bool has_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A stored entry that does not read is answered with the reader's own text, and a registration
// refused for it leaves the file as it was.
TEST_F(McpServersDaemon, AnUnreadableStoredEntryIsAnsweredWithTheReadersText) {
  const fs::path file = data_dir_ / "mcp_servers.json";
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"servers":[{"name":5,"command":"x"}]})", "invalid type: integer `5`, expected a string"},
      {R"({"servers":[["a","b",[],{},1]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"servers":[{"name":"a","name":"b","command":"x"}]})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    EXPECT_EQ(list()["error"], file.string() + ": " + c.error) << c.text;
    EXPECT_EQ(last_status_, 500u);
    post("/api/rpc/mcp/server/register", json{{"name", "fs"}, {"command", "npx"}});
    EXPECT_EQ(last_status_, 500u);
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.text);
  }
}

TEST_F(McpServersDaemon, ARegisteredServerServesTheSpaceAndATurnUntilTheDaemonStops) {
  register_fake("normal");
  // A server that cannot start: its failure is listed, and nothing else stops for it.
  post("/api/rpc/mcp/server/register", json{{"name", "broken"}, {"command", (dir_ / "missing").string()}});
  ASSERT_EQ(last_status_, 200u);
  // A refused registration changes nothing.
  const json before = list();
  EXPECT_EQ(post("/api/rpc/mcp/server/register", json{{"name", "a/b"}, {"command", "x"}})["error"],
            "MCP server name is invalid");
  EXPECT_EQ(last_status_, 400u);
  EXPECT_EQ(list(), before);

  // Registered, never used: no process.
  EXPECT_EQ(listed("fake")["running"], false);
  EXPECT_EQ(listed("fake")["pid"], nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "fake.log"));

  // The first use: the direct tool list starts the server and shows its tools.
  const auto names = tool_names();
  EXPECT_TRUE(has_name(names, "mcp__fake__echo")) << json(names).dump();
  EXPECT_TRUE(has_name(names, "mcp__fake__bare"));
  EXPECT_TRUE(has_name(names, "@velquine.core:shell.run"));
  json fake = listed("fake");
  EXPECT_EQ(fake["running"], true) << fake.dump();
  ASSERT_TRUE(fake["pid"].is_number()) << fake.dump();
  const long long first_pid = fake["pid"].get<long long>();
  EXPECT_EQ(fake["tools"].size(), 3u);
  EXPECT_EQ(fake["lastError"], nullptr);
  const json broken = listed("broken");
  EXPECT_EQ(broken["running"], false);
  EXPECT_TRUE(broken["lastError"].is_string() &&
              broken["lastError"].get<std::string>().starts_with("MCP_LOAD_FAILED: failed to start MCP process: "))
      << broken.dump();
  // The three-segment RPC list and the capability snapshot see the same tools.
  EXPECT_NE(post("/api/rpc/tool/execution/list", json::object()).dump().find("\"mcp__fake__echo\""), std::string::npos);
  const auto snapshot = test::http_call(
      port_, {"GET", "/api/v1/spaces/default/capabilities", {{"authorization", std::string("Bearer ") + kMcpToken}}, ""});
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  bool categorised = false;
  const json capabilities = json::parse(snapshot.body);
  for (const auto& t : capabilities["tools"])
    if (t.value("name", "") == "mcp__fake__echo") categorised = t.value("category", "") == "mcp";
  EXPECT_TRUE(categorised) << snapshot.body;

  // One tool run directly, in both forms; the server stays the one started first.
  const json ran = post("/velquine.v1.HostService/RunTool", json{{"tool", "mcp__fake__echo"}, {"arguments", {{"say", "direct"}}}});
  EXPECT_EQ(ran["success"], true) << ran.dump();
  EXPECT_NE(ran.value("outputJson", "").find("direct"), std::string::npos) << ran.dump();
  const json rpc_ran = post("/api/rpc/tool/execution/run", json{{"tool", "mcp__fake__echo"}, {"arguments", {{"say", "rpc"}}}});
  EXPECT_EQ(rpc_ran["success"], true) << rpc_ran.dump();
  EXPECT_EQ(rpc_ran["output"]["arguments"], json({{"say", "rpc"}}));
  // A failing tool is a failed result; the server carries on.
  const json failed = post("/api/rpc/tool/execution/run", json{{"tool", "mcp__fake__is_error"}});
  EXPECT_EQ(failed["success"], false) << failed.dump();
  EXPECT_EQ(listed("fake")["pid"], first_pid);

  // A turn: the model finds the server's tools with tool.search, calls one through tool.invoke,
  // and the server's answer is in its next request.
  service_.push_answer(test::FakeChatAnswer::calling(
      {test::tool_search_call("c0", {{"query", "mcp__fake"}}),
       test::tool_invoke_call("c1", "mcp__fake__echo", {{"marker", "from-the-model"}})}));
  service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  const json created = post("/api/rpc/session/chat/create", json::object());
  const std::string session_id = created.value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.dump();
  post("/velquine.v1.ChatService/StreamChat", json{{"sessionId", session_id}, {"content", "use the server"}});
  const json answer = test::wait_for_assistant(port_, kMcpToken, session_id, "done");
  ASSERT_TRUE(answer.is_object()) << daemon_->err();
  const auto bodies = service_.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json offered = json::parse(bodies[0]);
  bool offered_echo = false;
  for (const auto& t : offered.value("tools", json::array())) {
    const std::string name = t["function"].value("name", "");
    EXPECT_LE(name.size(), 64u) << name;
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
              std::string::npos)
        << name;
    offered_echo = offered_echo || name == "mcp__fake__echo";
  }
  EXPECT_FALSE(offered_echo) << "a server's tools are not offered at the top level";
  bool found = false, answered = false;
  const json next_request = json::parse(bodies[1]);
  for (const auto& m : next_request["messages"]) {
    if (m.value("role", "") != "tool") continue;
    if (m.value("tool_call_id", "") == "c0") found = m.dump().find("mcp__fake__echo") != std::string::npos;
    if (m.value("tool_call_id", "") == "c1") answered = m.dump().find("from-the-model") != std::string::npos;
  }
  EXPECT_TRUE(found) << bodies[1];
  EXPECT_TRUE(answered) << bodies[1];

  // Killed behind the daemon's back: listed as ended, then started again at the next use.
  ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
  for (int i = 0; i < 400 && listed("fake")["running"] == true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fake = listed("fake");
  EXPECT_EQ(fake["running"], false) << fake.dump();
  EXPECT_TRUE(fake["lastError"].is_string()) << fake.dump();
  EXPECT_EQ(fake["tools"], json::array());
  const json again = post("/velquine.v1.HostService/RunTool", json{{"tool", "mcp__fake__echo"}, {"arguments", {{"say", "again"}}}});
  EXPECT_EQ(again["success"], true) << again.dump();
  fake = listed("fake");
  EXPECT_EQ(fake["running"], true) << fake.dump();
  ASSERT_TRUE(fake["pid"].is_number());
  const long long second_pid = fake["pid"].get<long long>();
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(fake["lastError"], nullptr);

  // The orderly stop ends the server with the daemon.
  daemon_->send_signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err();
  EXPECT_TRUE(wait_mcp_process_gone(second_pid));
}

TEST_F(McpServersDaemon, AKilledDaemonLeavesNoServerRunning) {
  // A server that keeps running after its input closes: only its process group's fate stops it.
  register_fake("ignore-eof");
  EXPECT_TRUE(has_name(tool_names(), "mcp__fake__echo"));
  const json fake = listed("fake");
  ASSERT_TRUE(fake["pid"].is_number()) << fake.dump();
  const long long pid = fake["pid"].get<long long>();
  daemon_->send_signal(SIGKILL);
  daemon_->wait_exit();
  EXPECT_TRUE(wait_mcp_process_gone(pid));
}

TEST_F(McpServersDaemon, AServerHangingAtStartCostsItsTimeOutOnceAndTheOthersServeATurn) {
  register_fake("normal");
  register_fake("hang", "hang");
  // The first use waits for the hanging server's time-out once and lists the other's tools.
  EXPECT_TRUE(has_name(tool_names(), "mcp__fake__echo"));
  EXPECT_EQ(starts("hang"), 1);
  const json hang = listed("hang");
  EXPECT_EQ(hang["running"], false) << hang.dump();
  EXPECT_EQ(hang["lastError"], "MCP_LOAD_FAILED: timed out waiting for json-rpc response") << hang.dump();
  EXPECT_EQ(listed("fake")["running"], true);

  // A turn right after: it finds the working server's tools and calls one; the hanging server
  // is not started again.
  service_.push_answer(test::FakeChatAnswer::calling(
      {test::tool_search_call("c0", {{"query", "mcp__fake__echo"}}),
       test::tool_invoke_call("c1", "mcp__fake__echo", {{"marker", "past-the-hang"}})}));
  service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  const json created = post("/api/rpc/session/chat/create", json::object());
  const std::string session_id = created.value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.dump();
  post("/velquine.v1.ChatService/StreamChat", json{{"sessionId", session_id}, {"content", "use the server"}});
  ASSERT_TRUE(test::wait_for_assistant(port_, kMcpToken, session_id, "done").is_object()) << daemon_->err();
  const auto bodies = service_.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("mcp__fake__echo"), std::string::npos);  // in the search result
  EXPECT_NE(bodies[1].find("past-the-hang"), std::string::npos);
  EXPECT_EQ(starts("hang"), 1);
  EXPECT_EQ(listed("hang")["lastError"], "MCP_LOAD_FAILED: timed out waiting for json-rpc response");
}

// What servers in the wild do: say on standard error why they will not start, explain a failed
// call in its text, answer with more than the size limit, ask the daemon something of their
// own before answering, page their tool lists and return pictures. The standard error reaches
// the daemon's log, a failed call's text stays with the server, the rest reaches the caller and
// the model, the server carries on, and no server is handed the daemon's API token.
TEST_F(McpServersDaemon, ServersAsFoundInTheWildWorkThroughTheDaemon) {
  register_fake("normal", "fake", "is_error_text,huge_text,server_requests,image,env,add_tool");
  register_fake("paged", "paged");
  register_fake("exit-early", "early");
  const auto names = tool_names();
  for (const char* name : {"mcp__fake__echo", "mcp__paged__echo", "mcp__paged__nullschema", "mcp__paged__last_page_tool"})
    EXPECT_TRUE(has_name(names, name)) << name << " in " << json(names).dump();
  EXPECT_EQ(listed("paged")["tools"].size(), 4u);
  // A server that ends at start is listed with the failure of its exchange; what it said on its
  // standard error goes to the daemon's log.
  const json early = listed("early");
  EXPECT_EQ(early["running"], false);
  EXPECT_EQ(early["tools"], json::array());
  EXPECT_TRUE(early["lastError"].is_string() &&
              early["lastError"].get<std::string>().starts_with("MCP_LOAD_FAILED: ") &&
              early["lastError"].get<std::string>().find("missing token") == std::string::npos)
      << early.dump();
  const auto read_logs = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir_ / "logs", ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  };
  std::string log = read_logs();
  for (int i = 0; i < 100 && log.find("fatal: missing token") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = read_logs();
  }
  const auto logged = log.find("MCP server failed to start");
  ASSERT_NE(logged, std::string::npos) << log;
  EXPECT_NE(log.find("fatal: missing token", logged), std::string::npos) << log.substr(logged);
  const json pid = listed("fake")["pid"];
  ASSERT_TRUE(pid.is_number());

  // A server gets the daemon's environment and its entry's variables, never the API token.
  const auto env_of = [&](const std::string& name) {
    return post("/api/rpc/tool/execution/run", json{{"tool", "mcp__fake__env"}, {"arguments", {{"name", name}}}})["output"]["value"];
  };
  EXPECT_EQ(env_of("VELQUINE_AUTH_TOKEN"), nullptr);
  EXPECT_EQ(env_of("HOME"), dir_.path().string());
  EXPECT_EQ(env_of("FAKE_MCP_LOG"), (dir_ / "fake.log").string());

  // A failed call's content is not passed on.
  const json failed = post("/velquine.v1.HostService/RunTool", json{{"tool", "mcp__fake__is_error_text"}});
  EXPECT_EQ(failed["success"], false) << failed.dump();
  EXPECT_EQ(failed["errorMessage"], "MCP_LOAD_FAILED: tool returned isError");
  // An answer past the limit fails its own call; the next calls are answered by the same process.
  for (int round = 0; round < 2; ++round) {
    const json big = post("/api/rpc/tool/execution/run", json{{"tool", "mcp__fake__huge_text"}});
    EXPECT_EQ(big["success"], false) << big.dump().substr(0, 300);
    EXPECT_EQ(big["errorMessage"], "MCP_LOAD_FAILED: message too large");
    const json after = post("/api/rpc/tool/execution/run", json{{"tool", "mcp__fake__echo"}, {"arguments", {{"n", round}}}});
    EXPECT_EQ(after["success"], true) << after.dump();
    EXPECT_EQ(after["output"]["arguments"], json({{"n", round}}));
  }
  const json asked = post("/api/rpc/tool/execution/run", json{{"tool", "mcp__fake__server_requests"}});
  EXPECT_EQ(asked["success"], true) << asked.dump();
  EXPECT_EQ(asked["output"]["replies"][0], json({{"id", "srv-1"}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  EXPECT_EQ(asked["output"]["replies"][1]["error"]["code"], -32601) << asked.dump();
  // A server that says its tool list changed has it read again: the new tool is offered.
  EXPECT_FALSE(has_name(tool_names(), "mcp__fake__added_tool"));
  EXPECT_EQ(post("/api/rpc/tool/execution/run", json{{"tool", "mcp__fake__add_tool"}})["output"], "added");
  EXPECT_TRUE(has_name(tool_names(), "mcp__fake__added_tool"));
  const json fake = listed("fake");
  EXPECT_EQ(fake["running"], true);
  EXPECT_EQ(fake["pid"], pid);
  EXPECT_EQ(fake["lastError"], nullptr);
  EXPECT_EQ(fake["tools"].size(), 10u) << fake.dump();

  // The model finds the last page's tool, reads that its call failed (not the server's text),
  // and sees a picture a tool returned as an image, with the texts around it whole.
  service_.push_answer(test::FakeChatAnswer::calling({test::tool_search_call("c0", {{"query", "last_page_tool"}}),
                                                      test::tool_invoke_call("c1", "mcp__fake__is_error_text", json::object()),
                                                      test::tool_invoke_call("c2", "mcp__fake__image", json::object())}));
  service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  const std::string session_id = post("/api/rpc/session/chat/create", json::object()).value("sessionId", "");
  ASSERT_FALSE(session_id.empty());
  post("/velquine.v1.ChatService/StreamChat", json{{"sessionId", session_id}, {"content", "read /x"}});
  ASSERT_TRUE(test::wait_for_assistant(port_, kMcpToken, session_id, "done").is_object()) << daemon_->err();
  const auto bodies = service_.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  bool listed_last_page = false, explained = false, pictured = false, shown_as_image = false;
  const json next_request = json::parse(bodies[1]);
  for (const auto& m : next_request["messages"]) {
    const std::string text = m.dump();
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "c0")
      listed_last_page = text.find("mcp__paged__last_page_tool") != std::string::npos;
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "c1")
      explained = text.find("MCP_LOAD_FAILED: tool returned isError") != std::string::npos &&
                  text.find("ENOENT") == std::string::npos;
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "c2")
      pictured = text.find("before the picture") != std::string::npos &&
                 text.find("after the picture") != std::string::npos &&
                 text.find("iVBORw0KGgo") == std::string::npos;
    if (m.value("role", "") == "user")
      shown_as_image = shown_as_image || text.find("data:image/png;base64,iVBORw0KGgo") != std::string::npos;
  }
  EXPECT_TRUE(listed_last_page) << bodies[1];
  EXPECT_TRUE(explained) << bodies[1];
  EXPECT_TRUE(pictured) << bodies[1];
  EXPECT_TRUE(shown_as_image) << bodies[1];
  EXPECT_EQ(listed("fake")["pid"], pid);
}

TEST_F(McpServersDaemon, AnAgentMayNameTheToolsOfARegisteredServer) {
  register_fake("normal");
  const json profile = {{"id", "agt_mcp"}, {"likeness", "robot"}, {"tools", {"mcp__fake__echo"}}};
  const json saved = post("/api/agents/save", json{{"agent", profile}});
  ASSERT_EQ(last_status_, 200u) << saved.dump();
  EXPECT_EQ(saved["agent"]["tools"], json({"mcp__fake__echo"}));
  ASSERT_EQ(saved["agent"]["toolRefs"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["agent"]["toolRefs"][0]["id"], "mcp__fake__echo");
  EXPECT_EQ(saved["agent"]["toolRefs"][0]["description"], "Echoes its arguments");

  // Read back, alone and in the list, the binding stays.
  const auto read = get("/api/agents/get?agentId=agt_mcp");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(json::parse(read.body)["agent"]["tools"], json({"mcp__fake__echo"}));
  const auto listing = get("/api/agents/list");
  ASSERT_EQ(listing.status, 200u) << listing.body;
  const json agents = json::parse(listing.body)["agents"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["tools"], json({"mcp__fake__echo"}));

  // A tool the server does not offer is refused, and nothing is written.
  const json refused =
      post("/api/agents/save", json{{"agent", {{"id", "agt_other"}, {"likeness", "robot"}, {"tools", {"mcp__fake__nope"}}}}});
  EXPECT_EQ(last_status_, 400u) << refused.dump();
  EXPECT_NE(refused.dump().find("unknown tools ID: mcp__fake__nope"), std::string::npos) << refused.dump();
  EXPECT_EQ(get("/api/agents/get?agentId=agt_other").status, 404u);
  EXPECT_FALSE(fs::exists(data_dir_ / "agents" / "agt_other"));
  EXPECT_EQ(json::parse(get("/api/agents/list").body)["agents"].size(), 1u);
}

}  // namespace
}  // namespace vq::app
