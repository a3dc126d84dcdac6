// Black box: the daemon's browser relay with a scripted extension. The extension pairs with
// the token of browser_relay.json, a turn's browser.open (driver relay) opens a tab in it after
// the user's approval and reads the page, and the relay API shows the browser and the tab; a
// detach by session reaches the session's tabs in two browsers.
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/relay_extension.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "relay-e2e-token";

// A port nobody listens on right now.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

json get_json(std::uint16_t port, const std::string& target) {
  const auto answer = test::http_call(port, {"GET", target, {{"authorization", std::string("Bearer ") + kToken}}, ""});
  return json::parse(answer.body, nullptr, false);
}

json connect(std::uint16_t port, const std::string& method, const json& body) {
  return json::parse(test::post_json(port, kToken, "/velquine.v1.HostService/" + method, body).body, nullptr, false);
}

// Approves every approval of the session until the model has been asked `asks` times, then waits
// for the turn to end with `answer` stored: the model's last request leaves while the turn still
// runs, and the session takes no other turn until this one has ended.
void approve_until_answered(std::uint16_t port, const std::string& session_id, const test::FakeOpenAiServer& service,
                            std::vector<std::string>& reasons, std::size_t asks, const std::string& answer) {
  for (int i = 0; i < 400 && service.chat_bodies().size() < asks; ++i) {
    const json pending = connect(port, "ListPendingApprovals", json{{"sessionId", session_id}});
    for (const json& item : pending.value("items", json::array())) {
      reasons.push_back(item.value("reason", ""));
      connect(port, "ResolveApproval", json{{"approvalId", item.value("approvalId", "")}, {"approved", true}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  test::wait_for_assistant(port, kToken, session_id, answer);
}

// A data dir with a model and a relay paired by "pair-token" on a free port; answers the port.
std::uint16_t write_relay_data_dir(const fs::path& data_dir, const test::FakeOpenAiServer& service) {
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const std::uint16_t relay_port = unused_port();
  test::write_text(data_dir / "core" / "browser_relay.json",
                   json{{"plainToken", "pair-token"}, {"port", relay_port}}.dump());
  return relay_port;
}

TEST(BrowserRelayDaemon, ExtensionPairsAndATurnOpensAndReadsATab) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  const std::uint16_t relay_port = write_relay_data_dir(data_dir, service);
  const json args{{"url", "https://example.com/"}, {"driver", "relay"}};
  service.push_answer(test::FakeChatAnswer::calling({test::tool_invoke_call("call_1", "@velquine.core:browser.open", args)}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"opened"}));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  // A web page may not connect, even with the token; the extension may.
  EXPECT_EQ(test::try_relay_upgrade(relay_port,
                                    {"/relay/ws?token=pair-token", std::string("https://evil.example"), std::nullopt})
                .status,
            403u);
  test::RelayExtension extension(relay_port, {"/relay/ws", std::string("chrome-extension://abc"), std::nullopt});
  extension.set_handler([](const std::string& method, const json& params) -> test::RelayAnswer {
    if (method == "tabs.open")
      return test::RelayAnswer::ok(json{{"tabId", 314}, {"url", params.at("url")}, {"title", ""}});
    if (method == "page.read")
      return test::RelayAnswer::ok(json{{"url", "https://example.com/"},
                                        {"title", "Example Domain"},
                                        {"textPreview", "This domain is for use in examples."},
                                        {"readyState", "complete"}});
    return test::RelayAnswer::fail(json{{"code", "UNSUPPORTED_METHOD"}, {"message", method}});
  });
  const auto hello =
      extension.hello(json{{"token", "pair-token"}, {"connectionId", "conn-e2e"}, {"extensionVersion", "0.1.3"}});
  ASSERT_TRUE(hello) << daemon.err();
  EXPECT_EQ(hello->at("result").at("connectionId"), "conn-e2e");

  json status = get_json(port, "/api/v1/browser/relay/status");
  EXPECT_EQ(status.value("state", ""), "connected") << status.dump();
  EXPECT_EQ(status.at("port"), relay_port);
  EXPECT_EQ(status.at("connectedBrowsers").at(0).at("connectionId"), "conn-e2e");

  const auto created = test::post_json(port, kToken, "/api/rpc/session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  const auto sent = test::post_json(port, kToken, "/api/rpc/session/chat/send",
                                    json{{"sessionId", session_id}, {"content", "open it"}});
  EXPECT_EQ(sent.status, 200u) << sent.body;
  std::vector<std::string> reasons;
  approve_until_answered(port, session_id, service, reasons, 2, "opened");
  EXPECT_NE(std::find(reasons.begin(), reasons.end(),
                      "允许 AI 在用户浏览器（Chrome）中打开并附着新标签页 https://example.com/"),
            reasons.end());

  ASSERT_GE(service.chat_bodies().size(), 2u) << daemon.err();
  const json tool_message = json::parse(service.chat_bodies()[1]).at("messages").back();
  const std::string content = tool_message.at("content").is_string() ? tool_message.at("content").get<std::string>()
                                                                     : tool_message.at("content").dump();
  EXPECT_NE(content.find("This domain is for use in examples."), std::string::npos) << content;
  EXPECT_NE(content.find("\"driver\":\"relay\""), std::string::npos) << content;
  EXPECT_NE(content.find("\"tabId\":\"314\""), std::string::npos) << content;

  status = get_json(port, "/api/v1/browser/relay/status");
  ASSERT_EQ(status.at("attachedTabs").size(), 1u) << status.dump();
  EXPECT_EQ(status.at("attachedTabs").at(0).at("sessionId"), session_id);
  EXPECT_EQ(status.at("attachedTabs").at(0).at("title"), "Example Domain");

  const auto refused = test::post_json(port, kToken, "/api/v1/browser/relay/tabs/detach", json::object());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json::parse(refused.body).value("code", ""), "invalid_argument");

  // White space alone is no JSON body: the reload is refused and the relay keeps its browser.
  const auto blank = test::http_call(port, {"POST", "/api/v1/browser/relay/reload",
                                            {{"authorization", std::string("Bearer ") + kToken},
                                             {"content-type", "application/json"}},
                                            "  "});
  EXPECT_EQ(blank.status, 400u) << blank.body;
  EXPECT_TRUE(json::parse(blank.body).value("message", "").starts_with("[INVALID_ARGUMENT] invalid JSON request: "));
  status = get_json(port, "/api/v1/browser/relay/status");
  EXPECT_EQ(status.at("connectedBrowsers").size(), 1u) << status.dump();
  EXPECT_EQ(status.at("attachedTabs").size(), 1u) << status.dump();

  // A tab id written with a "+" is read as the number: the request gets as far as the browser.
  const auto signed_tab = test::post_json(port, kToken, "/api/v1/browser/relay/tabs/activate",
                                          json{{"tabId", "+314"}, {"connectionId", "no-such-browser"}});
  EXPECT_EQ(signed_tab.status, 503u) << signed_tab.body;
  EXPECT_EQ(json::parse(signed_tab.body).value("code", ""), "browser_unavailable");

  // The browser tools read a tab id the same way: "+314" names tab 314 and its page is read.
  service.push_answer(test::FakeChatAnswer::calling(
      {test::tool_invoke_call("call_2", "@velquine.core:browser.open", json{{"driver", "relay"}, {"tabId", "+314"}})}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"read again"}));
  const auto again = test::post_json(port, kToken, "/api/rpc/session/chat/send",
                                     json{{"sessionId", session_id}, {"content", "read tab +314"}});
  EXPECT_EQ(again.status, 200u) << again.body;
  approve_until_answered(port, session_id, service, reasons, 4, "read again");
  ASSERT_GE(service.chat_bodies().size(), 4u) << daemon.err();
  const json reread = json::parse(service.chat_bodies()[3]).at("messages").back();
  const std::string reread_text = reread.at("content").is_string() ? reread.at("content").get<std::string>()
                                                                   : reread.at("content").dump();
  EXPECT_EQ(reread_text.find("INVALID_ARGUMENT"), std::string::npos) << reread_text;
  EXPECT_NE(reread_text.find("This domain is for use in examples."), std::string::npos) << reread_text;
  EXPECT_NE(reread_text.find("\"tabId\":\"314\""), std::string::npos) << reread_text;

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A detach by session takes the session's tabs in every browser, whatever connection the body
// names.
TEST(BrowserRelayDaemon, ADetachBySessionDetachesTheSessionsTabsInEveryBrowser) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  const std::uint16_t relay_port = write_relay_data_dir(data_dir, service);
  for (const char* connection : {"conn-a", "conn-b"}) {
    const json args{{"url", std::string("https://example.com/") + connection},
                    {"driver", "relay"},
                    {"connectionId", connection}};
    service.push_answer(test::FakeChatAnswer::calling(
        {test::tool_invoke_call(std::string("call_") + connection, "@velquine.core:browser.open", args)}));
  }
  service.push_answer(test::FakeChatAnswer::streamed_text({"opened"}));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  std::vector<std::unique_ptr<test::RelayExtension>> browsers;
  for (const auto& [connection, tab] : std::vector<std::pair<std::string, int>>{{"conn-a", 11}, {"conn-b", 22}}) {
    auto browser = std::make_unique<test::RelayExtension>(
        relay_port, test::RelayConnectOptions{"/relay/ws", std::string("chrome-extension://abc"), std::nullopt});
    browser->set_handler([tab](const std::string& method, const json& params) -> test::RelayAnswer {
      if (method == "tabs.open") return test::RelayAnswer::ok(json{{"tabId", tab}, {"url", params.at("url")}, {"title", ""}});
      if (method == "page.read")
        return test::RelayAnswer::ok(json{{"url", "https://example.com/"}, {"title", "T"}, {"readyState", "complete"}});
      if (method == "tabs.detach") return test::RelayAnswer::ok(json{{"detachedTabIds", {tab}}});
      return test::RelayAnswer::fail(json{{"code", "UNSUPPORTED_METHOD"}, {"message", method}});
    });
    ASSERT_TRUE(browser->hello(json{{"token", "pair-token"}, {"connectionId", connection}, {"extensionVersion", "0.1.3"}}))
        << daemon.err();
    browsers.push_back(std::move(browser));
  }

  const auto created = test::post_json(port, kToken, "/api/rpc/session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  const auto sent = test::post_json(port, kToken, "/api/rpc/session/chat/send",
                                    json{{"sessionId", session_id}, {"content", "open both"}});
  EXPECT_EQ(sent.status, 200u) << sent.body;
  std::vector<std::string> reasons;
  approve_until_answered(port, session_id, service, reasons, 3, "opened");
  ASSERT_GE(service.chat_bodies().size(), 3u) << daemon.err();
  json status = get_json(port, "/api/v1/browser/relay/status");
  ASSERT_EQ(status.at("attachedTabs").size(), 2u) << status.dump();

  const auto detached = test::post_json(port, kToken, "/api/v1/browser/relay/tabs/detach",
                                        json{{"sessionId", session_id}, {"connectionId", "conn-a"}});
  EXPECT_EQ(detached.status, 200u) << detached.body;
  EXPECT_EQ(json::parse(detached.body, nullptr, false),
            (json{{"detachedCount", 2}, {"ok", true}, {"success", true}}));
  status = get_json(port, "/api/v1/browser/relay/status");
  EXPECT_TRUE(status.at("attachedTabs").empty()) << status.dump();
  for (const auto& browser : browsers) {
    std::size_t detaches = 0;
    for (const json& r : browser->requests()) detaches += r.value("method", "") == "tabs.detach";
    EXPECT_EQ(detaches, 1u);
  }

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// Without a settings file the first start writes one on the environment's port (leading zeros
// and a plus sign are part of a number), and the listener is bound there.
TEST(BrowserRelayDaemon, TheEnvironmentPortNamesTheListenerOfANewSettingsFile) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  const std::uint16_t relay_port = unused_port();
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken},
                               {"HOME", dir.path().string()},
                               {"VELQUINE_BROWSER_RELAY_PORT", "+000" + std::to_string(relay_port)}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  const json settings = json::parse(test::read_text(data_dir / "core" / "browser_relay.json"), nullptr, false);
  EXPECT_EQ(settings.value("port", 0), relay_port) << settings.dump();
  const auto raw = test::http_call(port, {"GET", "/api/v1/browser/relay/status",
                                          {{"authorization", std::string("Bearer ") + kToken}}, ""});
  // The status's keys come in their documented order.
  EXPECT_TRUE(raw.body.starts_with(R"({"state":"listening","listening":true,"host":"127.0.0.1","port":)" +
                                   std::to_string(relay_port) + R"(,"wsUrl":"ws://127.0.0.1:)" +
                                   std::to_string(relay_port) +
                                   R"(/relay/ws","connectedBrowsers":[],"attachedTabs":[],"activeTabId":null,)" +
                                   R"("lastError":null,"updatedAt":)"))
      << raw.body;
  test::RelayExtension extension(relay_port);
  const auto hello = extension.hello(json{{"token", settings.value("plainToken", "")}});
  ASSERT_TRUE(hello) << daemon.err();
  EXPECT_TRUE(hello->contains("result")) << hello->dump();

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A reload that moves the relay to a port it cannot bind answers the bind error; the status
// then shows it.
TEST(BrowserRelayDaemon, AReloadToABusyPortAnswersTheBindError) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::write_text(data_dir / "core" / "browser_relay.json",
                   json{{"plainToken", "pair-token"}, {"port", unused_port()}}.dump());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  ASSERT_EQ(get_json(port, "/api/v1/browser/relay/status").value("state", ""), "listening");

  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t busy = ntohs(addr.sin_port);

  const auto answer = test::post_json(port, kToken, "/api/v1/browser/relay/reload", json{{"port", busy}});
  const json body = json::parse(answer.body, nullptr, false);
  EXPECT_EQ(answer.status, 500u) << answer.body;
  const std::string error = body.value("error", "");
  // The system's message, as the daemon's other system-error texts give it.
  EXPECT_EQ(error, "failed to bind velquine Relay WebSocket on 127.0.0.1:" + std::to_string(busy) +
                       ": Address already in use (os error 98)")
      << answer.body;
  const json status = get_json(port, "/api/v1/browser/relay/status");
  EXPECT_EQ(status.value("state", ""), "error") << status.dump();
  EXPECT_EQ(status.value("lastError", ""), error);
  ::close(holder);

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A token pushed while browser_relay.json cannot be read is held and applied at the next good
// load; the relay port answers other paths and methods plainly.
TEST(BrowserRelayDaemon, ATokenPushedWhileTheSettingsAreBrokenIsKeptForTheNextGoodLoad) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  const fs::path settings = data_dir / "core" / "browser_relay.json";
  const std::uint16_t relay_port = unused_port();
  test::write_text(settings, json{{"plainToken", "pair-token"}, {"port", relay_port}}.dump());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto upgrade = [&](const std::string& token) {
    return test::try_relay_upgrade(relay_port, {"/relay/ws?token=" + token, std::nullopt, std::nullopt}).status;
  };
  ASSERT_EQ(upgrade("pair-token"), 101u);

  const auto other = test::http_call(relay_port, {"GET", "/other", {}, ""});
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body, "");
  const auto posted = test::http_call(relay_port, {"POST", "/relay/ws", {}, "x"});
  EXPECT_EQ(posted.status, 405u);
  EXPECT_EQ(posted.body, "");

  test::write_text(settings, "{ broken");
  const auto refused = test::post_json(port, kToken, "/api/v1/browser/relay/reload", json{{"pairToken", "pushed-token"}});
  EXPECT_EQ(refused.status, 500u) << refused.body;
  // The reload changed nothing in force.
  EXPECT_EQ(upgrade("pair-token"), 101u);
  EXPECT_EQ(upgrade("pushed-token"), 401u);

  // The file mended without a token of its own: the held token now pairs.
  test::write_text(settings, json{{"encryptedToken", "sealed"}, {"port", relay_port}}.dump());
  unsigned pushed = 0;
  for (int i = 0; i < 200 && (pushed = upgrade("pushed-token")) != 101u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pushed, 101u);
  EXPECT_EQ(upgrade("pair-token"), 401u);

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
