// The tools of registered MCP servers: their ids, loading on first use, a failed load kept
// for the list, an ended server reported and started again, the tool policy over them.
#include "biz/tool/mcp/mcp_tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "biz/tool/core_tool_registry.hpp"
#include "infra/mcp_server_registry/mcp_server_registry.hpp"
#include "support/build_paths.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;

bool mcp_process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

TEST(McpToolId, EncodesEveryPairSafelyAndDecodesItBack) {
  struct Case {
    std::string server, tool, id;
  };
  const std::vector<Case> cases{
      {"fs", "read_file", "mcp__fs__read_file"},
      {"server-everything", "echo", "mcp__server--everything__echo"},
      {"my server", "get.weather", "mcp__my-20server__get-2eweather"},
      {"a_b", "c", "mcp__a_b__c"},
      {"a_", "b", "mcp__a-5f__b"},         // an "_" touching the separator is escaped
      {"a__b", "c", "mcp__a_-5fb__c"},     // no "__" inside the server part
      {"a", "_b", "mcp__a___b"},           // the tool part keeps its underscores
      {"a", "b__c", "mcp__a__b__c"},
      {"_", "_", "mcp__-5f___"},
      {"天气", "查询", "mcp__-e5-a4-a9-e6-b0-94__-e6-9f-a5-e8-af-a2"},
  };
  const std::regex model_safe("^[A-Za-z0-9_-]+$");
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.tool);
    const std::string id = mcp_tool_id(c.server, c.tool);
    EXPECT_EQ(id, c.id);
    EXPECT_TRUE(std::regex_match(id, model_safe));
    EXPECT_TRUE(ids.insert(id).second) << "two pairs share " << id;
    const auto back = parse_mcp_tool_id(id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, c.server);
    EXPECT_EQ(back->second, c.tool);
  }
  // Pairs that a plain join would confuse stay apart.
  EXPECT_NE(mcp_tool_id("a_", "b"), mcp_tool_id("a", "_b"));
  EXPECT_NE(mcp_tool_id("a", "b__c"), mcp_tool_id("a__b", "c"));
  EXPECT_NE(mcp_tool_id("a-b", "c"), mcp_tool_id("a", "b-c"));

  // Only what mcp_tool_id writes is an MCP tool id.
  for (const char* text : {"@velquine.core:file.read", "mcp__fs", "mcp____x", "mcp__fs__", "mcp__a-5fb__c", "mcp__a-zz__c",
                           "mcp__a-__c", "mcp__a b__c", "MCP__fs__read"}) {
    EXPECT_FALSE(parse_mcp_tool_id(text).has_value()) << text;
  }
}

class McpToolSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<mcp::McpServerRegistry>(dir_ / "mcp_servers.json");
    client_ = std::make_shared<mcp::McpClient>(mcp::McpClientTiming{.request_timeout = request_timeout_,
                                                                    .stop_grace = std::chrono::milliseconds(500)});
    McpLoadBackoff backoff;
    backoff.now = [now = now_] { return *now; };
    source_ = std::make_shared<McpToolSource>(registry_, client_, std::move(backoff));
  }
  void TearDown() override { rt_->block_on(source_->stop_all()); }

  void add(std::string name, std::string command, std::vector<std::string> args = {"normal"}) {
    registry_->register_server(mcp::new_mcp_server_config(name, command, std::move(args), {}));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& t : rt_->block_on(source_->tools())) out.emplace_back(t->name());
    return out;
  }
  ToolOutput call(std::string server, std::string tool, json args = json::object()) {
    return rt_->block_on(source_->call(std::move(server), std::move(tool), std::move(args)));
  }
  std::uint32_t pid_of(const std::string& name) {
    const auto status = source_->status(name);
    return status && status->pid ? *status->pid : 0;
  }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::chrono::steady_clock::duration request_timeout_ = std::chrono::seconds(5);
  // The back-off's clock: moves only when a test moves it.
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
  std::shared_ptr<mcp::McpServerRegistry> registry_;
  std::shared_ptr<mcp::McpClient> client_;
  std::shared_ptr<McpToolSource> source_;
};

TEST_F(McpToolSourceTest, StartsServersOnFirstUseAndKeepsAFailedLoadForTheList) {
  add("fake", vq::test::fake_mcp_server());
  add("broken", (dir_ / "no-such-server").string());
  // Registered, never used: nothing runs and nothing failed.
  EXPECT_FALSE(source_->status("fake").has_value());
  EXPECT_FALSE(client_->server_status("fake").has_value());

  EXPECT_EQ(ids(), (std::vector<std::string>{"mcp__fake__echo", "mcp__fake__bare", "mcp__fake__nullschema"}));
  const auto fake = source_->status("fake");
  ASSERT_TRUE(fake && fake->running);
  EXPECT_EQ(fake->tools.size(), 3u);
  const auto broken = source_->status("broken");
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->running);
  EXPECT_TRUE(broken->tools.empty());
  EXPECT_TRUE(broken->last_error.value_or("").starts_with("MCP_LOAD_FAILED: failed to start MCP process: "))
      << broken->last_error.value_or("<none>");
  // The failure stays listed (the client forgot nothing it had), and a second use finds the
  // running server as it was.
  const auto pid = pid_of("fake");
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(pid_of("fake"), pid);
  EXPECT_TRUE(source_->status("broken").has_value());

  // The definitions offered: the server's description and object schema, an open object
  // schema where the server gave none usable.
  std::map<std::string, ToolDefinition> defs;
  for (const auto& t : rt_->block_on(source_->tools())) defs[std::string(t->name())] = t->definition();
  EXPECT_EQ(defs["mcp__fake__echo"].description, "Echoes its arguments");
  EXPECT_EQ(defs["mcp__fake__echo"].parametersSchema, json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(defs["mcp__fake__bare"].parametersSchema, json::parse(R"({"type":"object"})"));
  EXPECT_EQ(defs["mcp__fake__nullschema"].parametersSchema, json::parse(R"({"type":"object"})"));
  EXPECT_EQ(defs["mcp__fake__nullschema"].description, "");

  // Re-registering (or removing) forgets the failure and stops the process.
  rt_->block_on(source_->unload("broken"));
  EXPECT_FALSE(source_->status("broken").has_value());
  rt_->block_on(source_->unload("fake"));
  EXPECT_TRUE(mcp_process_gone(pid));
  EXPECT_FALSE(source_->status("fake").has_value());
}

TEST_F(McpToolSourceTest, CallsGoThroughTheClientAndFailuresAreFailedOutputs) {
  add("fake", vq::test::fake_mcp_server());
  // A call is a use: the server starts for it.
  const auto echoed = call("fake", "echo", json{{"marker", "m-1"}});
  EXPECT_TRUE(echoed.ok);
  EXPECT_EQ(echoed.value["arguments"], json({{"marker", "m-1"}}));
  EXPECT_EQ(echoed.value["content"][0]["text"], "ok");

  struct Failure {
    std::string server, tool, message;
  };
  for (const auto& f : std::vector<Failure>{
           {"fake", "is_error", "MCP_LOAD_FAILED: tool returned isError"},
           {"fake", "rpc_error", "MCP_LOAD_FAILED: tool exploded"},
           {"nobody", "echo", "MCP_SERVER_NOT_FOUND: nobody"},
       }) {
    SCOPED_TRACE(f.tool);
    const auto out = call(f.server, f.tool);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, f.message);
  }
  // A failed call leaves the server running.
  EXPECT_TRUE(source_->status("fake")->running);
}

TEST_F(McpToolSourceTest, AnEndedServerIsReportedAndStartedAgainAtTheNextUse) {
  add("fake", vq::test::fake_mcp_server());
  ASSERT_EQ(ids().size(), 3u);
  const auto first = pid_of("fake");
  // The tool makes the server write to its standard error and exit.
  EXPECT_FALSE(call("fake", "exit").ok);
  for (int i = 0; i < 500 && source_->status("fake")->running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto ended = source_->status("fake");
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->running);
  // Its standard-error tail, or (when the process ended before that was collected) the plain
  // fact: never nothing.
  const std::string reported = ended->last_error.value_or("");
  EXPECT_TRUE(reported == "bye: exiting now" || reported == "MCP server exited") << reported;
  EXPECT_TRUE(ended->tools.empty());
  // Listed again until the next use...
  EXPECT_EQ(source_->status("fake")->last_error, reported);
  // ...which starts it again.
  const auto echoed = call("fake", "echo", json{{"again", true}});
  EXPECT_TRUE(echoed.ok) << echoed.message.value_or("");
  const auto again = source_->status("fake");
  ASSERT_TRUE(again && again->running);
  EXPECT_NE(*again->pid, first);
  EXPECT_FALSE(again->last_error.has_value());

  rt_->block_on(source_->stop_all());
  EXPECT_TRUE(mcp_process_gone(*again->pid));
  EXPECT_FALSE(client_->server_status("fake").has_value());
}

TEST_F(McpToolSourceTest, TheToolPolicyAppliesAsToEveryOtherTool) {
  add("fake", vq::test::fake_mcp_server());
  auto registry = std::make_shared<CoreToolRegistry>(std::vector<SharedTool>{}, nullptr, ProviderToolHandles{}, nullptr);
  for (auto& t : rt_->block_on(source_->tools())) registry->register_dynamic_tool(std::move(t));
  registry->resolve_as_composite();
  auto policy = std::make_shared<ToolCallPolicy>();
  policy->settings = [] {
    return std::make_shared<const json>(json{{"toolPolicy", {{"disabledTools", {" mcp__fake__bare "}}}}});
  };
  registry->attach_call_policy(policy);
  std::vector<std::string> offered;
  for (const auto& d : registry->definitions()) offered.push_back(d.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"mcp__fake__echo", "mcp__fake__nullschema"}));

  const auto refused = rt_->block_on(registry->execute("mcp__fake__bare", json::object()));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, tool_unavailable_message("mcp__fake__bare"));
  const auto ran = rt_->block_on(registry->execute("mcp__fake__echo", json{{"x", 1}}));
  EXPECT_TRUE(ran.ok);
  EXPECT_EQ(ran.value["arguments"], json({{"x", 1}}));
}

// A server that never answers its start: the first use pays its time-out, later uses within the
// back-off do not start it again (and so do not wait for it), two callers at once start it
// once, and after the back-off (or a change of its entry) it is tried again.
class McpHangingServerTest : public McpToolSourceTest {
 protected:
  void SetUp() override {
    request_timeout_ = std::chrono::milliseconds(300);
    McpToolSourceTest::SetUp();
    add("good", vq::test::fake_mcp_server());
    registry_->register_server(mcp::new_mcp_server_config("hang", vq::test::fake_mcp_server(), {"hang"},
                                                          {{"FAKE_MCP_LOG", (dir_ / "hang.log").string()}}));
  }
  // How often the hanging server was started: each start sends one "initialize".
  int starts() const {
    std::ifstream log(dir_ / "hang.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find(R"("method":"initialize")") != std::string::npos;
    return n;
  }
  std::vector<std::string> ids_of_two_callers_at_once() {
    auto both = [](std::shared_ptr<McpToolSource> source) -> rt::Task<std::vector<std::string>> {
      auto first = rt::spawn(source->tools());
      auto second = rt::spawn(source->tools());
      std::vector<SharedTool> tools = co_await first.join();
      std::vector<SharedTool> more = co_await second.join();
      tools.insert(tools.end(), more.begin(), more.end());
      std::vector<std::string> out;
      for (const auto& t : tools) out.emplace_back(t->name());
      co_return out;
    };
    return rt_->block_on(both(source_));
  }
  const std::string timed_out_ = "MCP_LOAD_FAILED: timed out waiting for json-rpc response";
};

TEST_F(McpHangingServerTest, IsStartedOncePerBackOffAndTheOtherServersGoOn) {
  // Two callers at once: the hanging server is started once, the other one serves both.
  const auto first = ids_of_two_callers_at_once();
  EXPECT_EQ(std::count(first.begin(), first.end(), "mcp__good__echo"), 2) << json(first).dump();
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(starts(), 1);
  const auto failed = source_->status("hang");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->running);
  EXPECT_EQ(failed->last_error, timed_out_);

  // Within the back-off: neither a tool list nor a direct call starts it again.
  *now_ += std::chrono::seconds(29);
  EXPECT_EQ(ids().size(), 3u);
  const auto refused = call("hang", "echo");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, timed_out_);
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(source_->status("hang")->last_error, timed_out_);
  EXPECT_TRUE(call("good", "echo").ok);

  // After it, the next use tries again; failing again doubles the wait.
  *now_ += std::chrono::seconds(2);
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(starts(), 2);
  *now_ += std::chrono::seconds(59);
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(starts(), 2);
  *now_ += std::chrono::seconds(2);
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(starts(), 3);

  // A changed entry is tried at its next use, whatever the back-off.
  rt_->block_on(source_->unload("hang"));
  EXPECT_FALSE(source_->status("hang").has_value());
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(starts(), 4);
  EXPECT_TRUE(source_->status("good")->running);
}

}  // namespace
}  // namespace vq::tool
