// Black box: an installed extension's channel connector runs under the daemon with its
// configuration (the environment allow-list, never the API token), is restarted when its
// configuration folder changes, and stops with the daemon.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"
#include "support/ws_peer.hpp"

#include <boost/beast/core/buffers_to_string.hpp>

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "channel-secret-token-1";
constexpr std::string_view kStarted = "[channel:info] started ";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Pumps the daemon's output until standard error holds `n` start lines of the connector.
bool wait_started(test::DaemonProcess& daemon, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (count_of(daemon.err(), kStarted) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    daemon.wait_for_line("\x01 never printed", 100ms);
  }
  return true;
}

// The test connector, installed as the package in `folder` with `manifest`.
void install_connector(const fs::path& data_dir, const std::string& folder, const json& manifest) {
  const auto ext = data_dir / "plugin" / "files" / folder;
  test::write_text(ext / "manifest.json", manifest.dump());
  fs::copy_file(fs::path(vq::test::source_dir()) / "tests/fixtures/channels/channel-test.wasm", ext / "channel.wasm");
}

// A package of the test connector with one event channel.
json event_connector_manifest(const std::string& id, const std::string& name, const json& channel) {
  return {{"id", id},
          {"name", name},
          {"version", "1.0.0"},
          {"channels", json::array({"channel.wasm"})},
          {"eventChannels", json::array({channel})}};
}

// An event channel configured to emit its own kind.
json event_channel(const std::string& id, const std::string& name, const std::string& kind) {
  return {{"id", id}, {"name", name}, {"kind", kind}, {"config", {{"outboundEvents", {kind}}}}};
}

// The daemon on `data_dir` with the token, its home in `dir`.
test::DaemonProcess start_daemon(const test::ScratchDir& dir, const fs::path& data_dir) {
  return test::DaemonProcess({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
}

TEST(ChannelConnectorsDaemon, ConnectorRunsWithAllowListedEnvironmentAndRestartsOnConfigChange) {
  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  install_connector(data_dir, "@acme.chat",
                    {{"id", "@acme/chat"}, {"name", "Chat"}, {"version", "1.0.0"}, {"channels", json::array({"channel.wasm"})}});

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken},
                               {"VELQUINE_MODE", "channel-test"},
                               {"HOME", dir.path().string()}},
                              {}});
  ASSERT_NE(test::wait_ready_port(daemon), 0) << daemon.err();
  ASSERT_TRUE(wait_started(daemon, 1)) << daemon.err();
  const std::string first = daemon.err().substr(daemon.err().find(kStarted));
  const std::string config_text = first.substr(kStarted.size(), first.find('\n') - kStarted.size());
  const json config = json::parse(config_text);
  EXPECT_EQ(config["configDir"], "/config");
  EXPECT_EQ(config["env"]["VELQUINE_MODE"], "channel-test");
  EXPECT_EQ(daemon.err().find(kToken), std::string::npos);
  const fs::path config_dir = data_dir / "plugin" / "datas" / "@acme" / "chat";
  EXPECT_EQ(config["extDataDir"], config_dir.string());

  std::ofstream(config_dir / "settings.json") << "{}";
  EXPECT_TRUE(wait_started(daemon, 2)) << daemon.err();
  EXPECT_NE(daemon.err().find("[channel] config changed, restarting"), std::string::npos);

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// Only packages the daemon's listing of installed extensions accepts run connectors: one with no
// manifest.json (a bundle.json only), one whose manifest does not validate (a module path leaving
// the package) or does not declare exactly its folder's id gets neither a run nor a
// configuration folder.
TEST(ChannelConnectorsDaemon, RefusedPackagesRunNoConnector) {
  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  const auto files = data_dir / "plugin" / "files";
  const fs::path fixture = fs::path(vq::test::source_dir()) / "tests/fixtures/channels/channel-test.wasm";
  const auto write_package = [&](const std::string& folder, const std::string& id, const std::string& module,
                                 const std::string& file = "manifest.json") {
    test::write_text(files / folder / file,
                     json{{"id", id}, {"name", "Chat"}, {"version", "1.0.0"}, {"channels", json::array({module})}}.dump());
  };
  write_package("@acme.chat", "@acme/chat", "channel.wasm");
  fs::copy_file(fixture, files / "@acme.chat" / "channel.wasm");
  write_package("@acme.out", "@acme/out", "../outside.wasm");
  fs::copy_file(fixture, files / "outside.wasm");
  write_package("@acme.pad", " @acme/pad", "channel.wasm");
  fs::copy_file(fixture, files / "@acme.pad" / "channel.wasm");
  write_package("@acme.bun", "@acme/bun", "channel.wasm", "bundle.json");
  fs::copy_file(fixture, files / "@acme.bun" / "channel.wasm");

  test::DaemonProcess daemon(
      {{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"}, {{"HOME", dir.path().string()}}, {}});
  ASSERT_NE(test::wait_ready_port(daemon), 0) << daemon.err();
  // Every configuration folder is made before the first connector starts.
  ASSERT_TRUE(wait_started(daemon, 1)) << daemon.err();
  const auto datas = data_dir / "plugin" / "datas";
  EXPECT_TRUE(fs::is_directory(datas / "@acme" / "chat"));
  EXPECT_FALSE(fs::exists(datas / "@acme" / "out"));
  EXPECT_FALSE(fs::exists(datas / " @acme"));
  EXPECT_FALSE(fs::exists(datas / "@acme" / "bun"));
  EXPECT_EQ(count_of(daemon.err(), kStarted), 1u) << daemon.err();

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A connector of a package that declares no inbound names still brings in the traffic of its
// team connectors: the test connector, installed as the Vu plugin, answers a "test.ping" an
// agent emits with "test.inbound", the inbound topic the team's Vu connector is configured with,
// and the team routing records the message for that connector.
TEST(ChannelConnectorsDaemon, TeamConnectorsConfiguredTopicReachesTheTeam) {
  test::FakeOpenAiServer service;
  const json message = {{"content", "来自 Vu 的消息"}, {"senderId", "vu-user-1"}, {"dedupeKey", "vu-msg-1"}};
  service.push_answer(test::FakeChatAnswer::calling(
      {{"c_ping", test::wire_name("@velquine.core:event.emit"), {json{{"topic", "test.ping"}, {"payload", message}}.dump()}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"done"}));  // the lead's answer to the message

  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  test::write_text(data_dir / "agents" / "agt_lead" / "agent.json", json{{"id", "agt_lead"}, {"name", "lead"}}.dump());
  install_connector(data_dir, "@mossfarl.vu",
                    event_connector_manifest("@mossfarl.vu", "Vu", event_channel("ping", "Ping", "test.ping")));

  auto daemon = start_daemon(dir, data_dir);
  const auto port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  ASSERT_TRUE(wait_started(daemon, 1)) << daemon.err();
  const auto post = [&](const std::string& path, const json& body) {
    const auto answer = test::post_json(port, kToken, path, body);
    return json::parse(answer.body, nullptr, false);
  };
  const std::string team_id = post("/api/v1/teams/create", {{"title", "ops"}}).value("id", "");
  ASSERT_FALSE(team_id.empty());
  post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}});
  const std::string connector_id = post("/api/v1/teams/connectors/upsert", {{"teamId", team_id},
                                                                            {"pluginId", "@mossfarl.vu"},
                                                                            {"name", "vu"},
                                                                            {"capabilities", {"ingress"}},
                                                                            {"scopeConfig", {{"inboundTopic", "test.inbound"}}}})
                                       .value("connector", json::object())
                                       .value("id", "");
  ASSERT_FALSE(connector_id.empty());

  const std::string session_id = post("/api/rpc/session/chat/create", json::object()).value("sessionId", "");
  ASSERT_FALSE(session_id.empty());
  post("/velquine.v1.ChatService/StreamChat", {{"sessionId", session_id}, {"content", "ping the connector"}});
  ASSERT_TRUE(test::wait_for_assistant(port, kToken, session_id, "done").is_object()) << daemon.err();

  const auto events = [&] {
    const auto answer = test::http_call(port, {"GET",
                                               "/api/v1/teams/connectors/events?teamId=" + team_id +
                                                   "&connectorId=" + connector_id,
                                               {{"authorization", std::string("Bearer ") + kToken}},
                                               ""});
    return json::parse(answer.body, nullptr, false).value("events", json::array());
  };
  json recorded = events();
  for (int i = 0; i < 300 && recorded.empty(); ++i) {
    daemon.wait_for_line("\x01 never printed", 100ms);
    recorded = events();
  }
  ASSERT_EQ(recorded.size(), 1u) << daemon.err();
  EXPECT_EQ(recorded[0]["summary"], "来自 Vu 的消息");
  EXPECT_EQ(recorded[0]["eventType"], "test.inbound");
  EXPECT_EQ(recorded[0]["dedupeKey"], "vu-msg-1");

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A connector's WebSocket peer that starts a message past the bound: the daemon closes that
// connection with 1009, the connector's run goes on (its next connection carries its frame),
// and the daemon serves as before.
TEST(ChannelConnectorsDaemon, AWebSocketMessagePastTheBoundClosesThatConnectionOnly) {
  std::promise<int> close_code;
  test::ScriptedWsPeer oversized([&](test::ScriptedWsPeer::Stream& ws) {
    ws.write(boost::asio::buffer(std::string("before")));
    test::ScriptedWsPeer::write_text_frame_head(ws, std::uint64_t{16} << 20 | 1);  // 16 MiB and one byte
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws.read(buffer, ec);
    close_code.set_value(ec == boost::beast::websocket::error::closed ? ws.reason().code : -1);
  });
  std::promise<std::string> heard;
  test::ScriptedWsPeer next([&](test::ScriptedWsPeer::Stream& ws) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    heard.set_value(boost::beast::buffers_to_string(buffer.data()));
  });
  auto code = close_code.get_future();
  auto said = heard.get_future();

  test::FakeOpenAiServer service;
  const auto emit = [&](const std::string& id, const json& payload) {
    service.push_answer(test::FakeChatAnswer::calling(
        {{id, test::wire_name("@velquine.core:event.emit"), {json{{"topic", "test.ws"}, {"payload", payload}}.dump()}}}));
    service.push_answer(test::FakeChatAnswer::streamed_text({"sent " + id}));
  };
  emit("c_big", {{"url", oversized.url()}, {"frames", 3}});
  emit("c_next", {{"url", next.url()}, {"send", {"hi"}}, {"frames", 1}});

  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  auto manifest = event_connector_manifest("@acme.ws", "Ws", event_channel("ws", "Ws", "test.ws"));
  manifest["permissions"] = {{"network", {{"allowedHosts", {"127.0.0.1"}}}}};
  install_connector(data_dir, "@acme.ws", manifest);

  auto daemon = start_daemon(dir, data_dir);
  const auto port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  ASSERT_TRUE(wait_started(daemon, 1)) << daemon.err();
  const auto post = [&](const std::string& path, const json& body) {
    return json::parse(test::post_json(port, kToken, path, body).body, nullptr, false);
  };
  const std::string session_id = post("/api/rpc/session/chat/create", json::object()).value("sessionId", "");
  ASSERT_FALSE(session_id.empty());
  post("/api/rpc/session/chat/send", {{"sessionId", session_id}, {"content", "open the big one"}});
  ASSERT_EQ(code.wait_for(60s), std::future_status::ready) << daemon.err();
  EXPECT_EQ(code.get(), 1009);
  ASSERT_TRUE(test::wait_for_assistant(port, kToken, session_id, "sent c_big").is_object()) << daemon.err();

  post("/api/rpc/session/chat/send", {{"sessionId", session_id}, {"content", "open the next one"}});
  ASSERT_EQ(said.wait_for(60s), std::future_status::ready) << daemon.err();
  EXPECT_EQ(said.get(), "hi");
  ASSERT_TRUE(test::wait_for_assistant(port, kToken, session_id, "sent c_next").is_object()) << daemon.err();
  // One run all along.
  EXPECT_EQ(count_of(daemon.err(), kStarted), 1u) << daemon.err();

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A connector allowed a domain asks for a host that lies under it only as text:
// "localhost%00.allowed.test" reads as "localhost" to a resolver. It is refused, nothing is
// connected, and the next allowed URL is served: the first message the loopback peer hears is
// the one sent to its allowed address.
TEST(ChannelConnectorsDaemon, AHostHoldingANulIsRefusedAndNothingIsReached) {
  std::promise<std::string> heard;
  test::ScriptedWsPeer peer([&](test::ScriptedWsPeer::Stream& ws) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    heard.set_value(boost::beast::buffers_to_string(buffer.data()));
  });
  auto said = heard.get_future();
  const std::string port_and_path = peer.url().substr(std::string("ws://127.0.0.1").size());

  test::FakeOpenAiServer service;
  const auto emit = [&](const std::string& id, const json& payload) {
    service.push_answer(test::FakeChatAnswer::calling(
        {{id, test::wire_name("@velquine.core:event.emit"), {json{{"topic", "test.ws"}, {"payload", payload}}.dump()}}}));
    service.push_answer(test::FakeChatAnswer::streamed_text({"sent " + id}));
  };
  emit("c_nul", {{"url", "ws://localhost%00.allowed.test" + port_and_path}, {"send", {"through the nul"}}, {"frames", 1}});
  emit("c_raw", {{"url", "ws://localhost" + std::string(1, '\0') + ".allowed.test" + port_and_path},
                 {"send", {"through a raw nul"}}, {"frames", 1}});
  emit("c_ok", {{"url", peer.url()}, {"send", {"allowed"}}, {"frames", 1}});

  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  auto manifest = event_connector_manifest("@acme.ws", "Ws", event_channel("ws", "Ws", "test.ws"));
  manifest["permissions"] = {{"network", {{"outboundDomains", {"allowed.test"}}, {"allowedHosts", {"127.0.0.1"}}}}};
  install_connector(data_dir, "@acme.ws", manifest);

  auto daemon = start_daemon(dir, data_dir);
  const auto port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  ASSERT_TRUE(wait_started(daemon, 1)) << daemon.err();
  const auto post = [&](const std::string& path, const json& body) {
    return json::parse(test::post_json(port, kToken, path, body).body, nullptr, false);
  };
  const std::string session_id = post("/api/rpc/session/chat/create", json::object()).value("sessionId", "");
  ASSERT_FALSE(session_id.empty());
  for (const std::string id : {"c_nul", "c_raw", "c_ok"}) {
    post("/api/rpc/session/chat/send", {{"sessionId", session_id}, {"content", "open " + id}});
    ASSERT_TRUE(test::wait_for_assistant(port, kToken, session_id, "sent " + id).is_object()) << daemon.err();
  }
  // The connector takes its events in order: the allowed one comes last.
  ASSERT_EQ(said.wait_for(60s), std::future_status::ready) << daemon.err();
  EXPECT_EQ(said.get(), "allowed");

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
