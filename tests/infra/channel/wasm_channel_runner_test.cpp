#include "infra/channel/wasm_channel_runner.hpp"
#include "infra/channel/channel_websocket.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include <nlohmann/json.hpp>

#include "common/net/bounded_answer.hpp"
#include "common/runtime/channel.hpp"
#include "domain/event/event_bus.hpp"
#include "infra/plugin/plugin_http.hpp"
#include "support/build_paths.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/ws_peer.hpp"

namespace vq::channel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kConnector = fs::path(vq::test::source_dir()) / "tests/fixtures/channels/channel-test.wasm";

// One runner for the suite: built on the test's runtime, which carries the HTTP exchanges.
class WasmChannelRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept to the end of the process: the runner's HTTP exchanges run on it.
    runtime_ = new std::shared_ptr<rt::Runtime>(rt::Runtime::create());
    auto built = (*runtime_)->block_on([]() -> rt::Task<std::variant<std::shared_ptr<WasmChannelRunner>, std::string>> {
      co_return WasmChannelRunner::build();
    }());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<WasmChannelRunner>>(built)) << std::get<std::string>(built);
    runner_ = std::get<std::shared_ptr<WasmChannelRunner>>(built);
  }

  struct Started {
    StopSignal stop;
    std::shared_ptr<ChannelInbox> inbox = std::make_shared<ChannelInbox>();
    std::future<std::optional<std::string>> result;
  };

  Started start(fs::path module, extension::NetworkPermissions network = {}) {
    Started s;
    auto host = std::make_shared<ChannelHostState>(module.string(), bus_, s.inbox, std::set<std::string>{"test.inbound"},
                                                   std::move(network), s.stop);
    ChannelRun run{module.string(), R"({"configDir":"/config"})", dir_ / "config", host};
    s.result = std::async(std::launch::async, [run] { return runner_->run(run); });
    return s;
  }

  // The payload of the next "test.inbound" event, waiting up to a generous limit.
  std::optional<std::string> next_inbound(std::vector<std::string>* others = nullptr) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      while (auto item = rx_.try_recv()) {
        if (auto* e = std::get_if<DaemonEvent>(&*item)) {
          if (e->eventType == "test.inbound") return e->payloadJson;
          if (others) others->push_back(e->eventType);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  static std::shared_ptr<rt::Runtime>* runtime_;
  static std::shared_ptr<WasmChannelRunner> runner_;
  test::ScratchDir dir_;
  std::shared_ptr<EventBus> bus_ = EventBus::create();
  rt::broadcast::Receiver<DaemonEvent> rx_ = bus_->control_sender().subscribe();
};

std::shared_ptr<rt::Runtime>* WasmChannelRunnerTest::runtime_ = nullptr;
std::shared_ptr<WasmChannelRunner> WasmChannelRunnerTest::runner_;

TEST_F(WasmChannelRunnerTest, EventsInAndOutOnlyDeclaredNamesAndStop) {
  auto s = start(kConnector);
  s.inbox->push("test.ping", R"({"n":1})");
  std::vector<std::string> others;
  EXPECT_EQ(next_inbound(&others), R"({"n":1})");
  s.inbox->push("test.ping", R"({"n":2})");
  EXPECT_EQ(next_inbound(&others), R"({"n":2})");
  EXPECT_TRUE(std::find(others.begin(), others.end(), "turn_completed") == others.end());
  EXPECT_TRUE(fs::is_directory(dir_ / "config"));
  s.stop.fire();
  EXPECT_EQ(s.result.get(), std::nullopt);
}

TEST_F(WasmChannelRunnerTest, FailuresComeBackAsTexts) {
  auto failing = start(kConnector);
  failing.inbox->push("test.fail", "{}");
  EXPECT_EQ(failing.result.get(), "channel returned error: asked to fail");

  auto trapping = start(kConnector);
  trapping.inbox->push("test.trap", "{}");
  const auto trapped = trapping.result.get();
  ASSERT_TRUE(trapped);
  EXPECT_TRUE(trapped->starts_with("channel trapped: ") || trapped->starts_with("channel concurrent error: "))
      << *trapped;

  auto missing = start(dir_ / "missing.wasm");
  const auto load = missing.result.get();
  ASSERT_TRUE(load);
  EXPECT_TRUE(load->starts_with("failed to load channel component " + (dir_ / "missing.wasm").string() + ": "))
      << *load;
}

TEST_F(WasmChannelRunnerTest, HttpFollowsTheNetworkPermissionsAndEncodesBinaryBodies) {
  test::LoopbackHttpServer server;
  server.on("/text", [](const test::RecordedRequest&) {
    return test::ScriptedResponse::whole(404, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"a":1})");
  });
  server.on("/png", [](const test::RecordedRequest&) {
    return test::ScriptedResponse::whole(200, {{"Content-Type", "text/plain"}}, std::string("\x89PNG\r\n\x1A\n", 8));
  });
  extension::NetworkPermissions network;
  network.allowedHosts = {"127.0.0.1"};
  auto s = start(kConnector, network);
  const auto ask = [&](const std::string& url) {
    s.inbox->push("test.http", nlohmann::json{{"url", url}}.dump());
    return nlohmann::json::parse(next_inbound().value_or("null"));
  };
  EXPECT_EQ(ask(server.url("/text")), (nlohmann::json{{"status", 404}, {"body", R"({"a":1})"}}));
  EXPECT_EQ(ask(server.url("/png")), (nlohmann::json{{"status", 200}, {"body", "base64:image/png:iVBORw0KGgo="}}));
  // An answer past the bound of whole answers is the request's failure; the run goes on.
  server.on("/huge", [](const test::RecordedRequest&) {
    return test::ScriptedResponse::whole(200, {{"Content-Type", "text/plain"}},
                                         std::string(plugin::kWholeAnswerBound + 1, 'h'));
  });
  EXPECT_EQ(ask(server.url("/huge")), (nlohmann::json{{"error", net::answer_bound_text(plugin::kWholeAnswerBound)}}));
  EXPECT_EQ(ask(server.url("/text")), (nlohmann::json{{"status", 404}, {"body", R"({"a":1})"}}));
  EXPECT_EQ(ask("https://example.com/"),
            (nlohmann::json{
                {"error", "[PERMISSION_DENIED] network access to https://example.com/ is not declared in manifest"}}));
  s.stop.fire();
  EXPECT_EQ(s.result.get(), std::nullopt);
}

// The script of a WebSocket peer: pings first, then answers every text message with "echo:" + the
// text and every binary message with the same bytes, until closed.
void echo(test::ScriptedWsPeer::Stream& ws) {
  ws.ping("p1");
  for (;;) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    std::string data = boost::beast::buffers_to_string(buffer.data());
    const bool text = ws.got_text();
    ws.text(text);
    ws.write(boost::asio::buffer(text ? "echo:" + data : data));
  }
}

// The run's outcome, waiting up to a generous limit; a run that does not end fails the test
// instead of holding it (the unfinished run is left behind, as its future would wait for it).
std::optional<std::string> run_outcome(std::future<std::optional<std::string>>& result) {
  if (result.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the channel run did not end once stopped";
    new std::future<std::optional<std::string>>(std::move(result));  // never waited for
    return "<still running>";
  }
  return result.get();
}

TEST_F(WasmChannelRunnerTest, WebSocketFramesBothWaysAndRefusedAddresses) {
  test::ScriptedWsPeer peer(echo);
  std::future<void> peer_ended = peer.ended();
  extension::NetworkPermissions network;
  network.allowedHosts = {"127.0.0.1"};
  auto s = start(kConnector, network);
  // "AQID" is the bytes 1 2 3: not text, so they come back as a binary frame.
  s.inbox->push("test.ws", nlohmann::json{{"url", peer.url()}, {"send", {"hi", "base64:AQID"}}, {"frames", 3}}.dump());
  const auto answer = nlohmann::json::parse(next_inbound().value_or("null"));
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["error"], nullptr);
  EXPECT_EQ(answer["frames"], (nlohmann::json{R"({"type":"ws_keepalive"})", "echo:hi", "base64:AQID"}));
  // The connector closes the socket after answering: the peer sees the connection end while the
  // run goes on.
  EXPECT_EQ(peer_ended.wait_for(60s), std::future_status::ready)
      << "the connector closed its WebSocket, but the connection never ended";

  s.inbox->push("test.ws", nlohmann::json{{"url", "wss://example.com/socket"}, {"frames", 1}}.dump());
  EXPECT_EQ(nlohmann::json::parse(next_inbound().value_or("null"))["error"],
            "[PERMISSION_DENIED] network access to wss://example.com/socket is not declared in manifest");
  s.stop.fire();
  EXPECT_EQ(run_outcome(s.result), std::nullopt);
}

// A peer that starts a message past the bound: the connector gets what came before and the
// failure, the run goes on, and its next connection works.
TEST_F(WasmChannelRunnerTest, AWebSocketMessagePastTheBoundIsTheConnectorsFailureNotTheRuns) {
  test::ScriptedWsPeer oversized([](test::ScriptedWsPeer::Stream& ws) {
    ws.write(boost::asio::buffer(std::string("before")));
    test::ScriptedWsPeer::write_text_frame_head(ws, kWsMessageBound + 1);
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
  });
  test::ScriptedWsPeer echo_peer(echo);
  extension::NetworkPermissions network;
  network.allowedHosts = {"127.0.0.1"};
  auto s = start(kConnector, network);
  s.inbox->push("test.ws", nlohmann::json{{"url", oversized.url()}, {"frames", 3}}.dump());
  const auto failed = nlohmann::json::parse(next_inbound().value_or("null"));
  EXPECT_EQ(failed["frames"], (nlohmann::json{"before"}));
  EXPECT_EQ(failed["error"], "websocket is closed: " + net::answer_bound_text(kWsMessageBound));

  s.inbox->push("test.ws", nlohmann::json{{"url", echo_peer.url()}, {"send", {"hi"}}, {"frames", 2}}.dump());
  const auto answer = nlohmann::json::parse(next_inbound().value_or("null"));
  EXPECT_EQ(answer["error"], nullptr);
  EXPECT_EQ(answer["frames"], (nlohmann::json{R"({"type":"ws_keepalive"})", "echo:hi"}));
  s.stop.fire();
  EXPECT_EQ(run_outcome(s.result), std::nullopt);
}

TEST(ChannelWebSocketFrames, BinaryMessagesThatCarryText) {
  EXPECT_EQ(binary_message_as_text("  {\"a\":1}"), "  {\"a\":1}");
  EXPECT_EQ(binary_message_as_text("PONG"), "PONG");
  EXPECT_EQ(binary_message_as_text("[1]"), "[1]");
  EXPECT_EQ(binary_message_as_text("hello"), std::nullopt);
  EXPECT_EQ(binary_message_as_text("\xFF{"), std::nullopt);
}

}  // namespace
}  // namespace vq::channel
