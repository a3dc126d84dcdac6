// The relay broker against a scripted extension: upgrade checks, the hello handshake, requests
// with their gates, answers and failures, connection ends, token rotation and stop.
#include "infra/browser_relay/relay_broker.hpp"

#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/event/event_publisher.hpp"
#include "support/relay_extension.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vq::relay {
namespace {

using nlohmann::json;
using test::RelayAnswer;
using test::RelayExtension;
using namespace std::chrono_literals;

class RecordingEvents final : public EventPublisher {
 public:
  void publish(DaemonEvent event) override {
    std::lock_guard lock(mutex_);
    names_.push_back(event.eventType);
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class RelayBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_text(relay_config_path(dir_.path()), R"({"plainToken":"tok","port":19820})");
    RelayBrokerOptions options;
    options.data_dir = dir_.path();
    options.port_override = 0;  // an ephemeral port
    options.clock = [clock = clock_] { return clock->load(); };
    broker_ = RelayBroker::open(options, events_);
    ASSERT_EQ(rt_->block_on(broker_->start()), std::nullopt);
    port_ = broker_->port();
  }
  void TearDown() override { rt_->block_on(broker_->stop()); }

  std::unique_ptr<RelayExtension> connect(json hello_params, json* answer = nullptr) {
    auto ext = std::make_unique<RelayExtension>(port_);
    auto reply = ext->hello(std::move(hello_params));
    if (answer && reply) *answer = *reply;
    return ext;
  }

  // The error text of one request, or "<ok> " and the result.
  std::string call(std::optional<std::string> connection, std::string method, json params = json::object(),
                   std::chrono::milliseconds limit = 5s) {
    auto go = [](std::shared_ptr<RelayBroker> b, std::optional<std::string> c, std::string m, json p,
                 std::chrono::milliseconds l) -> rt::Task<std::string> {
      try {
        json r = co_await b->request(std::move(c), std::move(m), std::move(p), l);
        co_return "<ok> " + r.dump();
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
    };
    return rt_->block_on(go(broker_, std::move(connection), std::move(method), std::move(params), limit));
  }

  template <class T>
  rt::JoinHandle<T> spawn_on(rt::Task<T> task) {
    auto start = [](rt::Task<T> t) -> rt::Task<rt::JoinHandle<T>> { co_return rt::spawn(std::move(t)); };
    return rt_->block_on(start(std::move(task)));
  }

  void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(25ms);
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  // The broker's clock: the reconnect window is tested by moving it, not by waiting.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  test::ScratchDir dir_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<RelayBroker> broker_;
  std::uint16_t port_ = 0;
};

TEST_F(RelayBrokerTest, UpgradeChecks) {
  struct Case {
    test::RelayConnectOptions options;
    unsigned status;  // 0: upgraded
  };
  const std::vector<Case> cases = {
      {{"/relay/ws?token=tok", std::string("https://evil.example"), std::nullopt}, 403},
      {{"/relay/ws?token=tok", std::string("Chrome-Extension://abc"), std::nullopt}, 101},
      {{"/relay/ws?token=wrong", std::nullopt, std::string("Bearer tok")}, 401},
      {{"/relay/ws", std::nullopt, std::string("bearer tok")}, 101},
      {{"/relay/ws", std::nullopt, std::nullopt}, 101},
      {{"/other", std::nullopt, std::nullopt}, 404},
  };
  for (const auto& c : cases) {
    const auto refusal = test::try_relay_upgrade(port_, c.options);
    EXPECT_EQ(refusal.status, c.status) << c.options.target << " " << c.options.origin.value_or("");
  }
  EXPECT_EQ(
      json::parse(test::try_relay_upgrade(port_, cases[0].options).body),
      (json{{"ok", false}, {"error", "[ORIGIN_REJECTED] browser webpage Origin is forbidden on velquine Relay"}}));
}

TEST_F(RelayBrokerTest, HandshakeRefusals) {
  struct Case {
    json first;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {json{{"method", "relay.hello"}, {"params", json::object()}}, "missing relay pair token"},
      {json{{"method", "relay.hello"}, {"params", {{"token", "nope"}}}}, "invalid relay pair token"},
      {json{{"method", "relay.ping"}}, "first frame must be relay.hello"},
  };
  for (const auto& c : cases) {
    RelayExtension ext(port_);
    ext.send(c.first);
    const auto closed = ext.wait_closed();
    ASSERT_TRUE(closed) << c.reason;
    EXPECT_EQ(*closed, (std::pair<std::uint16_t, std::string>{4001, c.reason}));
  }
}

TEST_F(RelayBrokerTest, ASilentSocketIsClosedAfterTheHelloTimeLimit) {
  RelayExtension ext(port_);
  EXPECT_EQ(ext.wait_closed(std::chrono::seconds(15)),
            (std::pair<std::uint16_t, std::string>{4001, "relay.hello handshake timed out"}));
  EXPECT_TRUE(broker_->connection_ids().empty());
}

TEST_F(RelayBrokerTest, HelloRegistersTheBrowserAndItsTabs) {
  json answer;
  auto ext = connect(
      json{{"token", "tok"},
           {"browserName", "Edge"},
           {"extensionVersion", "0.1.3"},
           {"attachedTabs", json::array({json{{"tabId", 5}, {"url", "https://u:p@site.example/"}, {"active", true}},
                                         json{{"tabId", 0}}})}},
      &answer);
  const std::string id = answer.at("result").at("connectionId");
  EXPECT_TRUE(id.starts_with("conn_")) << answer.dump();
  EXPECT_EQ(answer.at("result").at("protocolVersion"), 1);
  const auto status = broker_->status();
  EXPECT_EQ(status.at("state"), "connected");
  EXPECT_EQ(status.at("connectedBrowsers").at(0).at("browserKind"), "edge");
  ASSERT_EQ(status.at("attachedTabs").size(), 1u);
  EXPECT_EQ(status.at("attachedTabs").at(0).at("url"), "https://***@site.example/");
  EXPECT_EQ(status.at("activeTabId"), 5);
  EXPECT_GE(events_->count("browser.relay_updated"), 1u);

  // A keep-alive from the extension is answered with the tab count.
  ext->send(json{{"id", "p1"}, {"method", "relay.ping"}});
  const auto pong = ext->next_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("result").at("attachedCount"), 1);
}

TEST_F(RelayBrokerTest, RequestsAnswersAndGates) {
  auto ext = connect(json{{"token", "tok"}, {"connectionId", "c1"}, {"extensionVersion", "0.1.2"}});
  ext->set_handler([](const std::string& method, const json& params) -> RelayAnswer {
    if (method == "tabs.list") return RelayAnswer::ok(json{{"tabs", json::array()}});
    if (method == "tabs.close") return RelayAnswer::fail(json{{"code", "TAB_NOT_FOUND"}, {"message", "no such tab"}});
    if (method == "tabs.attach") return RelayAnswer::fail(json{{"code", "X"}, {"message", "[NOT_FOUND] no tab"}});
    if (method == "tabs.detach") return RelayAnswer::fail(json::object());
    if (method == "tabs.open")
      return RelayAnswer::fail(json{{"code", "UNSUPPORTED_METHOD"}, {"message", "[UNSUPPORTED_METHOD] no"}});
    if (method == "page.read") return RelayAnswer::never();
    return RelayAnswer::ok(params);
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Tabs.list", "[FORBIDDEN_CDP_METHOD] method 'Tabs.list' is not allowlisted on velquine Relay"},
      {"page.evaluate", "[FORBIDDEN_CDP_METHOD] method 'page.evaluate' is not allowlisted on velquine Relay"},
      {"tabs.list", R"(<ok> {"tabs":[]})"},
      {"tabs.close", "[TAB_NOT_FOUND] no such tab"},
      {"tabs.attach", "[NOT_FOUND] no tab"},
      {"tabs.detach", "[INTERNAL_ERROR] relay extension RPC failed"},
      {"tabs.open",
       "[RELAY_OUTDATED] connected browser relay extension (0.1.2) does not support \"tabs.open\"; please reload the "
       "velquine Browser Relay extension in edge://extensions or chrome://extensions"},
      {"page.download",
       "[RELAY_OUTDATED] connected browser relay extension (0.1.2) does not support \"page.download\" (requires "
       "Browser "
       "Relay 0.1.3+); please reload the velquine Browser Relay extension in edge://extensions or chrome://extensions"},
  };
  for (const auto& [method, expected] : cases) EXPECT_EQ(call(std::nullopt, method), expected) << method;
  EXPECT_EQ(call("c1", "page.read", json::object(), 200ms), "[TIMEOUT] relay RPC 'page.read' timed out after 200ms");
  EXPECT_EQ(call("c9", "tabs.list"), "[BROWSER_UNAVAILABLE] relay browser connection 'c9' is not connected");
}

TEST_F(RelayBrokerTest, CapabilitiesDecideOverVersions) {
  auto ext = connect(json{{"token", "tok"}, {"capabilities", json::array({"tabs.list", 3, "", "tabs.list"})}});
  ext->set_handler([](const std::string&, const json&) -> RelayAnswer { return RelayAnswer::ok(json{{"ok", true}}); });
  EXPECT_EQ(call(std::nullopt, "tabs.list"), R"(<ok> {"ok":true})");
  EXPECT_TRUE(
      call(std::nullopt, "page.download").starts_with("[RELAY_OUTDATED] connected browser relay extension (unknown)"));
  EXPECT_EQ(broker_->status().at("connectedBrowsers").at(0).at("capabilities"), json::array({"tabs.list"}));
}

TEST_F(RelayBrokerTest, AnswersMatchRequestsInAnyOrder) {
  auto ext = connect(json{{"token", "tok"}});
  auto go = [](std::shared_ptr<RelayBroker> b, std::string m) -> rt::Task<json> {
    co_return co_await b->request(std::nullopt, std::move(m), json::object(), 5s);
  };
  auto first = spawn_on(go(broker_, "tabs.list"));
  auto second = spawn_on(go(broker_, "page.read"));
  std::vector<json> asked;
  for (int i = 0; i < 2; ++i) {
    auto frame = ext->next_frame();
    ASSERT_TRUE(frame);
    asked.push_back(*frame);
  }
  for (auto it = asked.rbegin(); it != asked.rend(); ++it)
    ext->send(json{{"jsonrpc", "2.0"}, {"id", it->at("id")}, {"result", {{"method", it->at("method")}}}});
  EXPECT_EQ(rt_->block_on(first.join()).at("method"), "tabs.list");
  EXPECT_EQ(rt_->block_on(second.join()).at("method"), "page.read");
}

TEST_F(RelayBrokerTest, EndsOfConnectionsFailPendingCalls) {
  // A dropped connection fails its calls at once.
  auto ext = connect(json{{"token", "tok"}, {"connectionId", "gone"}});
  ext->set_handler([](const std::string&, const json&) -> RelayAnswer { return RelayAnswer::never(); });
  auto go = [](std::shared_ptr<RelayBroker> b) -> rt::Task<std::string> {
    try {
      co_await b->request(std::nullopt, "tabs.list", json::object(), 60s);
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return "<ok>";
  };
  auto pending = spawn_on(go(broker_));
  wait_until([&] { return !ext->requests().empty(); });
  ext.reset();
  EXPECT_EQ(rt_->block_on(pending.join()), "[BROWSER_UNAVAILABLE] relay browser 'gone' disconnected");

  // A second connection with the same id supersedes the first.
  auto a = connect(json{{"token", "tok"}, {"connectionId", "same"}});
  auto b = connect(json{{"token", "tok"}, {"connectionId", "same"}});
  EXPECT_EQ(a->wait_closed(), (std::pair<std::uint16_t, std::string>{4000, "superseded by new relay connection"}));
  wait_until([&] { return broker_->connection_ids().size() == 1; });
  EXPECT_EQ(broker_->connection_ids(), std::vector<std::string>{"same"});

  // A new token closes every browser and fails what waits.
  b->set_handler([](const std::string&, const json&) -> RelayAnswer { return RelayAnswer::never(); });
  auto waiting = spawn_on(go(broker_));
  wait_until([&] { return !b->requests().empty(); });
  test::write_text(relay_config_path(dir_.path()), R"({"plainToken":"new-token","port":19820})");
  rt_->block_on(broker_->reload(std::nullopt));
  EXPECT_EQ(rt_->block_on(waiting.join()), "[BROWSER_UNAVAILABLE] relay pair token rotated");
  EXPECT_EQ(b->wait_closed(), (std::pair<std::uint16_t, std::string>{4003, "relay pair token rotated"}));

  // Stopping the broker fails the calls still waiting.
  auto c = connect(json{{"token", "new-token"}});
  c->set_handler([](const std::string&, const json&) -> RelayAnswer { return RelayAnswer::never(); });
  auto last = spawn_on(go(broker_));
  wait_until([&] { return !c->requests().empty(); });
  rt_->block_on(broker_->stop());
  EXPECT_EQ(rt_->block_on(last.join()), "[BROWSER_UNAVAILABLE] relay broker stopped");
  EXPECT_EQ(broker_->status().at("state"), "offline");
}

TEST_F(RelayBrokerTest, SelectionAndLeases) {
  EXPECT_EQ(
      call(std::nullopt, "tabs.list"),
      "[BROWSER_UNAVAILABLE] no external browser connected to velquine Relay; install/connect the velquine Browser "
      "Relay extension first");
  auto b = connect(json{{"token", "tok"}, {"connectionId", "b"}, {"attachedTabs", json::array({json{{"tabId", 9}}})}});
  auto a = connect(json{{"token", "tok"}, {"connectionId", "a"}});
  EXPECT_EQ(call(std::nullopt, "tabs.list"),
            "[AMBIGUOUS_CONNECTION] multiple relay browsers connected (a, b); specify connectionId");
  EXPECT_EQ(broker_->connection_for_session(std::nullopt, "s1", 9), "b");

  broker_->record_lease(RelayTabLease{"s1", "", "b", 9, "https://x/", "X", "", 1, 1});
  EXPECT_EQ(broker_->lease("b", 9)->browser_name, "Chrome");
  EXPECT_THROW(broker_->record_lease(RelayTabLease{"s2", "", "b", 9, "", "", "", 2, 2}), vq::Error);
  EXPECT_EQ(broker_->lease("b", 9)->session_id, "s1");
  EXPECT_EQ(broker_->status().at("attachedTabs").at(0).at("sessionId"), "s1");

  // A tab let go for idleness keeps its lease in the history; another reason forgets it.
  b->send(json{{"method", "relay.tabDetached"}, {"params", {{"tabId", 9}, {"reason", "idle_timeout"}}}});
  wait_until([&] { return !broker_->lease("b", 9); });
  EXPECT_EQ(broker_->detached_lease("b", 9)->session_id, "s1");
  EXPECT_EQ(broker_->latest_detached_lease("s1", std::nullopt)->tab_id, 9u);
  broker_->record_lease(RelayTabLease{"s1", "", "b", 9, "", "", "", 3, 3});
  b->send(json{{"method", "relay.tabDetached"}, {"params", {{"tabId", 9}}}});
  wait_until([&] { return !broker_->lease("b", 9); });
  EXPECT_FALSE(broker_->detached_lease("b", 9));

  // A browser that reconnects soon with the tab gets its session's lease back.
  broker_->record_lease(RelayTabLease{"s1", "", "a", 4, "", "", "", 3, 3});
  a.reset();
  wait_until([&] { return !broker_->is_connected("a"); });
  EXPECT_FALSE(broker_->lease("a", 4));
  auto again =
      connect(json{{"token", "tok"}, {"connectionId", "a"}, {"attachedTabs", json::array({json{{"tabId", 4}}})}});
  EXPECT_EQ(broker_->lease("a", 4)->session_id, "s1");
}

TEST_F(RelayBrokerTest, ALeaseWaitsTwoMinutesForItsBrowserToComeBack) {
  struct Case {
    std::int64_t away_ms;
    bool restored;
  };
  const json hello{{"token", "tok"}, {"connectionId", "r"}, {"attachedTabs", json::array({json{{"tabId", 4}}})}};
  for (const Case c : {Case{0, true}, Case{120'000, true}, Case{120'001, false}, Case{600'000, false}}) {
    auto ext = connect(hello);
    broker_->record_lease(RelayTabLease{"s1", "", "r", 4, "https://x/", "X", "", 1, 1});
    ext.reset();
    wait_until([&] { return !broker_->is_connected("r"); });
    ASSERT_FALSE(broker_->is_connected("r"));
    *clock_ += c.away_ms;
    auto again = connect(hello);
    wait_until([&] { return broker_->is_connected("r"); });
    const auto lease = broker_->lease("r", 4);
    EXPECT_EQ(lease.has_value(), c.restored) << c.away_ms;
    if (lease) {
      EXPECT_EQ(lease->session_id, "s1");
    }
    again.reset();
    wait_until([&] { return !broker_->is_connected("r"); });
    broker_->forget_connection_tabs("r");
  }
}

// A loopback port that was free a moment ago.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

TEST(RelayBrokerSettingsWatcher, APortChangedInTheSettingsFileMovesTheListener) {
  auto rt = rt::Runtime::create({.worker_threads = 2});
  test::ScratchDir dir;
  const std::uint16_t first = free_loopback_port();
  test::write_text(relay_config_path(dir.path()), R"({"plainToken":"tok","port":)" + std::to_string(first) + "}");
  RelayBrokerOptions options;
  options.data_dir = dir.path();
  options.watch_interval = 20ms;
  auto broker = RelayBroker::open(options, std::make_shared<RecordingEvents>());
  ASSERT_EQ(rt->block_on(broker->start()), std::nullopt);
  EXPECT_EQ(broker->port(), first);

  std::uint16_t second = free_loopback_port();
  while (second == first) second = free_loopback_port();
  test::write_text(relay_config_path(dir.path()), R"({"plainToken":"tok","port":)" + std::to_string(second) + "}");
  for (int i = 0; i < 400 && broker->port() != second; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(broker->port(), second);
  EXPECT_TRUE(broker->listening());

  // The extension reaches the moved listener, and the old port no longer answers.
  RelayExtension ext(second);
  const auto answer = ext.hello(json{{"token", "tok"}, {"connectionId", "moved"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("result").at("connectionId"), "moved");
  EXPECT_ANY_THROW(test::try_relay_upgrade(first, {"/relay/ws?token=tok", std::nullopt, std::nullopt}));
  rt->block_on(broker->stop());
}

TEST_F(RelayBrokerTest, AReloadThatCannotBindItsNewPortReturnsTheBindError) {
  // A port someone else listens on.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t busy = ntohs(addr.sin_port);

  RelayReloadRequest request;
  request.port = busy;
  std::string error;
  try {
    rt_->block_on(broker_->reload(request));
  } catch (const std::exception& e) {
    error = e.what();
  }
  const std::string expected = "failed to bind velquine Relay WebSocket on 127.0.0.1:" + std::to_string(busy) + ": ";
  EXPECT_TRUE(error.starts_with(expected)) << error;
  const auto status = broker_->status();
  EXPECT_EQ(status.at("state"), "error");
  EXPECT_EQ(status.at("lastError"), error);
  EXPECT_FALSE(broker_->listening());
  ::close(holder);
}

}  // namespace
}  // namespace vq::relay
