#include "client/mcp/mcp_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "common/runtime/runtime.hpp"
#include "support/build_paths.hpp"
#include "support/scratch_dir.hpp"

namespace vq::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

McpServerConfig fake(std::string mode, std::map<std::string, std::string> env = {}, std::string name = "fake") {
  return McpServerConfig{std::move(name), vq::test::fake_mcp_server(), {std::move(mode)}, std::move(env)};
}

// True once no process (not even a zombie) has that id.
bool gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// What a request to a server that has gone fails with: its output ended, or its input did.
bool is_gone_error(const std::string& text) {
  return text == "MCP_LOAD_FAILED: MCP server closed stdout" || text.starts_with("MCP_LOAD_FAILED: failed to write stdin: ");
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class McpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  McpServerStatus load(McpServerConfig config) { return run(client_->load_server(std::move(config))); }
  json call(std::string tool, json args = json::object(), std::string server = "fake") {
    return run(client_->call_tool(std::move(server), std::move(tool), std::move(args)));
  }
  std::string load_error(McpServerConfig config) {
    try {
      load(std::move(config));
    } catch (const Error& e) {
      return e.what();
    }
    return "<loaded>";
  }
  std::string call_error(std::string tool, std::string server = "fake") {
    try {
      call(std::move(tool), json::object(), std::move(server));
    } catch (const Error& e) {
      return e.what();
    }
    return "<no error>";
  }
  void unload(std::string name = "fake") { run(client_->unload_server(std::move(name))); }
  // The first status that reports the process as ended (the server must be about to end).
  McpServerStatus ended_status(const std::string& name = "fake") {
    for (;;) {
      auto st = client_->server_status(name);
      if (!st || !st->running) return st.value_or(McpServerStatus{});
      run(rt::sleep(10ms));
    }
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<McpClient> client_ =
      std::make_shared<McpClient>(McpClientTiming{.request_timeout = 1s, .stop_grace = 300ms});
  test::ScratchDir dir_;
};

TEST_F(McpClientTest, HandshakeListsToolsAndCallsSpeakTheWire) {
  const auto log = dir_.path() / "wire.log";
  const McpServerStatus st = load(fake("normal", {{"FAKE_MCP_LOG", log.string()}, {"FAKE_SECRET", "s3"}}));
  EXPECT_TRUE(st.running);
  ASSERT_TRUE(st.pid.has_value());
  EXPECT_FALSE(st.last_error.has_value());
  const std::vector<McpTool> expected{
      {"fake", "echo", "Echoes its arguments", json{{"type", "object"}, {"properties", json::object()}}},
      {"fake", "bare", "", json{{"type", "object"}}},
      {"fake", "nullschema", "", nullptr},
  };
  EXPECT_EQ(st.tools, expected);
  auto again = client_->server_status("fake");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->tools, expected);
  EXPECT_TRUE(again->running);
  EXPECT_EQ(again->pid, st.pid);

  EXPECT_EQ(call("echo", json{{"b", 1}, {"a", "x"}})["arguments"], (json{{"a", "x"}, {"b", 1}}));
  EXPECT_EQ(call("echo", nullptr)["arguments"], json::object());
  EXPECT_EQ(call("env", json{{"name", "FAKE_SECRET"}})["value"], "s3");
  EXPECT_EQ(call("argv")["argv"], (json{vq::test::fake_mcp_server(), "normal"}));

  const std::vector<std::string> wire = lines_of(log);
  ASSERT_GE(wire.size(), 5u);
  EXPECT_EQ(wire[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"tools":{}},)"
            R"("clientInfo":{"name":"velquined","version":"0.0.1-dev"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(wire[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(wire[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(wire[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"echo"}})");
  EXPECT_EQ(wire[4], R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"echo"}})");
}

// The same answers whether the server writes lines, framed messages or log noise around them.
class McpClientModes : public McpClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(McpClientModes, ToolAnswersAndFailures) {
  load(fake(GetParam()));
  struct Case {
    const char* tool;
    const char* error;  // nullptr: the call succeeds
    json result;
  };
  const std::vector<Case> cases{
      {"is_error", "MCP_LOAD_FAILED: tool returned isError", nullptr},
      {"is_error_string", nullptr, json{{"isError", "true"}}},
      // The content of a failed result is not passed on, whatever it says.
      {"is_error_text", "MCP_LOAD_FAILED: tool returned isError", nullptr},
      {"is_error_long", "MCP_LOAD_FAILED: tool returned isError", nullptr},
      // Requests of the server's own are answered before its answer comes.

      {"rpc_error", "MCP_LOAD_FAILED: tool exploded", nullptr},
      {"null_error", "MCP_LOAD_FAILED: json-rpc error", nullptr},
      {"null_result", nullptr, nullptr},
      {"no_result", "MCP_LOAD_FAILED: response missing result", nullptr},
      {"chatter", nullptr, "right"},
      {"not_utf8", "MCP_LOAD_FAILED: stdout is not utf-8", nullptr},
      {"bad_length", "MCP_LOAD_FAILED: bad content-length", nullptr},
      {"huge_length", "MCP_LOAD_FAILED: message too large", nullptr},
      {"long_line", "MCP_LOAD_FAILED: message too large", nullptr},
      {"string_id", "MCP_LOAD_FAILED: timed out waiting for json-rpc response", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    if (c.error != nullptr) {
      EXPECT_EQ(call_error(c.tool), c.error);
    } else {
      EXPECT_EQ(call(c.tool), c.result);
    }
  }
  // Requests of the server's own are answered before its answer comes, even one that uses the
  // id of the request it interrupts.
  const json replies = call("server_requests")["replies"];
  ASSERT_EQ(replies.size(), 2u) << replies.dump();
  EXPECT_EQ(replies[0], (json{{"id", "srv-1"}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  EXPECT_EQ(replies[1].value("error", json()), (json{{"code", -32601}, {"message", "Method not found"}}));
  EXPECT_TRUE(replies[1]["id"].is_number_unsigned()) << replies.dump();
  EXPECT_TRUE(call_error("bad_json").starts_with("MCP_LOAD_FAILED: invalid json-rpc: ")) << call_error("bad_json");
  EXPECT_TRUE(call_error("bad_framed_json").starts_with("MCP_LOAD_FAILED: invalid framed json-rpc: "));
  // Failed calls leave the server loaded and usable.
  EXPECT_EQ(call("echo", json{{"k", 1}})["arguments"], (json{{"k", 1}}));
  EXPECT_TRUE(client_->server_status("fake")->running);
}

INSTANTIATE_TEST_SUITE_P(Wire, McpClientModes, ::testing::Values("normal", "framed", "noisy"));

// An answer past the size limit fails its own call only: the rest of its line is dropped, and
// the calls after it get their own answers from the same process.
TEST_F(McpClientTest, AnOversizedAnswerFailsOnlyItsOwnCall) {
  // Writing 3 MiB can take the sanitised fake server longer than the suite's 1 s on a busy machine.
  client_ = std::make_shared<McpClient>(McpClientTiming{.request_timeout = 30s, .stop_grace = 300ms});
  for (const char* mode : {"normal", "noisy"}) {
    SCOPED_TRACE(mode);
    const auto pid = *load(fake(mode)).pid;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(call_error("huge_text"), "MCP_LOAD_FAILED: message too large");
      EXPECT_EQ(call("echo", json{{"round", round}})["arguments"], (json{{"round", round}}));
    }
    EXPECT_EQ(client_->server_status("fake")->pid, pid);
  }
}

// A server that pages its tool list is read to the last page; one that repeats a cursor is
// read once per cursor.
TEST_F(McpClientTest, ToolsListedOverSeveralPages) {
  const auto names = [](const McpServerStatus& st) {
    std::vector<std::string> out;
    for (const auto& t : st.tools) out.push_back(t.tool_name);
    return out;
  };
  const auto lists = [](const std::filesystem::path& log) {
    std::vector<json> params;
    for (const auto& line : lines_of(log)) {
      const json msg = json::parse(line);
      if (msg.value("method", "") == "tools/list") params.push_back(msg["params"]);
    }
    return params;
  };
  const auto paged_log = dir_.path() / "paged.log";
  const McpServerStatus paged = load(fake("paged", {{"FAKE_MCP_LOG", paged_log.string()}}, "paged"));
  EXPECT_EQ(names(paged), (std::vector<std::string>{"echo", "bare", "nullschema", "last_page_tool"}));
  EXPECT_EQ(lists(paged_log), (std::vector<json>{json::object(), {{"cursor", "page-2"}}, {{"cursor", "page-3"}}}));
  EXPECT_EQ(call("echo", json{{"k", 2}}, "paged")["arguments"], (json{{"k", 2}}));

  const auto loop_log = dir_.path() / "loop.log";
  const McpServerStatus looping = load(fake("paged-loop", {{"FAKE_MCP_LOG", loop_log.string()}}, "loop"));
  EXPECT_EQ(names(looping), (std::vector<std::string>{"echo", "bare"}));
  EXPECT_EQ(lists(loop_log), (std::vector<json>{json::object(), {{"cursor", "again"}}}));
  EXPECT_TRUE(client_->server_status("loop")->running);
}

// A tool list is bounded by all its pages together, not only page by page: four pages of one
// 256 KiB tool each fit in 1 MiB only just too late (the names and schemas count too), three fit.
TEST_F(McpClientTest, AToolListInPagesIsBoundedByAllItsPagesTogether) {
  const McpServerStatus three = load(fake("paged-heavy", {{"FAKE_MCP_PAGES", "3"}}, "three"));
  EXPECT_EQ(three.tools.size(), 3u);
  EXPECT_EQ(load_error(fake("paged-heavy", {{"FAKE_MCP_PAGES", "4"}}, "four")),
            "MCP_LOAD_FAILED: tools/list over 1 MiB in all its pages together");
  EXPECT_FALSE(client_->server_status("four").has_value());
  EXPECT_TRUE(client_->server_status("three")->running);
}

// A call whose answer does not come in time is cancelled at the server; a start that hangs is
// not (the process is stopped instead).
TEST_F(McpClientTest, ACallThatTimesOutIsCancelledAtTheServer) {
  const auto log = dir_.path() / "wire.log";
  load(fake("normal", {{"FAKE_MCP_LOG", log.string()}}));
  EXPECT_EQ(call_error("silent"), "MCP_LOAD_FAILED: timed out waiting for json-rpc response");
  EXPECT_EQ(call("echo", json{{"after", true}})["arguments"], (json{{"after", true}}));
  const std::vector<std::string> wire = lines_of(log);
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(wire[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"silent"}})");
  EXPECT_EQ(wire[4], R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timed out","requestId":3}})");

  const auto hang_log = dir_.path() / "hang.log";
  EXPECT_EQ(load_error(fake("hang", {{"FAKE_MCP_LOG", hang_log.string()}}, "hang")),
            "MCP_LOAD_FAILED: timed out waiting for json-rpc response");
  EXPECT_EQ(lines_of(hang_log).size(), 1u);
  EXPECT_FALSE(client_->server_status("hang").has_value());
}

// A server that announces a changed tool list while it answers has the list read again; the
// call's own answer is unchanged.
TEST_F(McpClientTest, AToolListTheServerSaysChangedIsReadAgain) {
  load(fake("normal"));
  EXPECT_EQ(client_->server_status("fake")->tools.size(), 3u);
  EXPECT_EQ(call("add_tool"), "added");
  const auto tools = client_->server_status("fake")->tools;
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[3], (McpTool{"fake", "added_tool", "", json{{"type", "object"}}}));
  EXPECT_EQ(call("echo", json{{"k", 3}})["arguments"], (json{{"k", 3}}));
  EXPECT_EQ(client_->server_status("fake")->tools.size(), 4u);
}

TEST_F(McpClientTest, FailedLoadsLeaveNothingBehind) {
  // A server that ends at start says why on its standard error: the log keeps it beside the
  // failure, whose text is the exchange's own.
  log::ScopedCapture logged;
  const std::string early = load_error(fake("exit-early"));
  EXPECT_TRUE(is_gone_error(early)) << early;
  const auto said = logged.find("MCP server failed to start");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].field("stderr"), "fatal: missing token");
  EXPECT_EQ(said[0].field("error"), early);
  EXPECT_EQ(said[0].field("server"), "fake");
  EXPECT_FALSE(client_->server_status("fake").has_value());
  EXPECT_EQ(load_error(fake("no-version")), "MCP_LOAD_FAILED: initialize missing protocolVersion");
  EXPECT_EQ(load_error(fake("bad-tool")), "MCP_LOAD_FAILED: tool missing name");
  EXPECT_EQ(load_error(McpServerConfig{"fake", "/nonexistent/mcp-server", {}, {}}),
            "MCP_LOAD_FAILED: failed to start MCP process: No such file or directory (os error 2)");
  EXPECT_FALSE(client_->server_status("fake").has_value());
  EXPECT_EQ(call_error("echo"), "MCP_SERVER_NOT_LOADED: fake");
}

TEST_F(McpClientTest, ServerThatEndsIsReportedOnceWithItsStandardError) {
  const auto pid = *load(fake("stderr-flood")).pid;
  EXPECT_EQ(call_error("exit"), "MCP_LOAD_FAILED: MCP server closed stdout");
  run(rt::sleep(300ms));  // lets the collector take the last bytes the server wrote
  const McpServerStatus st = ended_status();
  EXPECT_FALSE(st.running);
  EXPECT_TRUE(st.tools.empty());
  EXPECT_EQ(st.pid, pid);
  std::string all;
  for (int i = 0; i < 5000; ++i) all.push_back(static_cast<char>('a' + i % 26));
  all += "bye: exiting now";
  EXPECT_EQ(st.last_error, all.substr(all.size() - 2047));  // 2048 bytes less the trimmed line feed
  EXPECT_FALSE(client_->server_status("fake").has_value());
  EXPECT_TRUE(gone(pid));
}

TEST_F(McpClientTest, TruncatedFramedBodyFailsTheCall) {
  load(fake("normal"));
  EXPECT_EQ(call_error("short_body"), "MCP_LOAD_FAILED: failed to read framed body: early eof");
  const std::string later = call_error("echo");
  EXPECT_TRUE(is_gone_error(later)) << later;
  EXPECT_FALSE(ended_status().running);
}

TEST_F(McpClientTest, UnloadStopsAndReapsTheProcess) {
  const auto polite = *load(fake("normal", {}, "polite")).pid;
  const auto stubborn = *load(fake("ignore-eof", {}, "stubborn")).pid;
  unload("polite");
  unload("stubborn");  // killed once the grace period has passed
  EXPECT_TRUE(gone(polite));
  EXPECT_TRUE(gone(stubborn));
  EXPECT_FALSE(client_->server_status("polite").has_value());
  EXPECT_FALSE(client_->server_status("stubborn").has_value());
  unload("never-loaded");
}

TEST_F(McpClientTest, LoadingANameAgainReplacesTheOldProcess) {
  const auto log = dir_.path() / "second.log";
  const auto first = *load(fake("ignore-eof")).pid;
  const auto second = *load(fake("normal", {{"FAKE_MCP_LOG", log.string()}})).pid;
  EXPECT_NE(first, second);
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(client_->server_status("fake")->pid, second);
  EXPECT_TRUE(lines_of(log).at(0).starts_with(R"({"id":1,)"));
}

TEST_F(McpClientTest, DroppingTheClientKillsItsServers) {
  const auto pid = *load(fake("ignore-eof")).pid;
  client_.reset();
  EXPECT_TRUE(gone(pid));
}

TEST(McpServerRuntime, StatusObjectMembers) {
  EXPECT_FALSE(mcp_server_runtime(std::nullopt).running);
  const McpServerStatus st{{{"s", "t", "d", json{{"type", "object"}}}}, std::nullopt, 42, true};
  const McpServerRuntime r = mcp_server_runtime(st);
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.pid, 42);
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0],
            (json{{"serverName", "s"}, {"toolName", "t"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}}));
}

}  // namespace
}  // namespace vq::mcp
