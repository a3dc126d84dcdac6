#include "infra/channel/channel_supervisor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/runtime/channel.hpp"
#include "domain/event/event_bus.hpp"
#include "support/scratch_dir.hpp"

namespace vq::channel {
namespace {

using namespace std::chrono_literals;

const std::string kFailure("channel returned error: bad\0byte", 32);

// Counts runs; each run ends as its script says or when stopped.
class ScriptedRunner final : public ChannelRunner {
 public:
  enum class Mode { fail_at_once, throw_at_once, wait_for_stop };
  explicit ScriptedRunner(Mode mode) : mode_(mode) {}

  std::optional<std::string> run(const ChannelRun& run) override {
    {
      std::lock_guard lock(mu_);
      ++runs_;
      last_host_ = run.host;
    }
    cv_.notify_all();
    switch (mode_) {
      case Mode::fail_at_once: return std::string(kFailure);
      case Mode::throw_at_once: throw std::runtime_error("boom");
      case Mode::wait_for_stop:
        while (!run.host->stop().wait_for(20ms)) {
        }
        return std::nullopt;
    }
    return std::nullopt;
  }
  // Waits (up to a generous limit) until at least n runs started.
  bool wait_runs(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return runs_ >= n; });
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
  std::shared_ptr<ChannelHostState> last_host_;
};

SupervisorTiming fast() {
  SupervisorTiming t;
  t.poll = 10ms;
  t.restart_pause = 10ms;
  t.backoff_initial = 10ms;
  t.backoff_max = 40ms;
  return t;
}

struct Running {
  StopSignal stop;
  std::thread thread;
  ~Running() {
    stop.fire();
    if (thread.joinable()) thread.join();
  }
};

void start(Running& r, const std::filesystem::path& config_dir, std::shared_ptr<ChannelRunner> runner) {
  ChannelDefinition def;
  def.module_path = "/ext/channel.wasm";
  def.config_dir = config_dir;
  SupervisorInputs in{def, nullptr, std::make_shared<ChannelInbox>(), std::move(runner), r.stop, fast()};
  r.thread = std::thread(run_channel_supervisor, std::move(in));
}

TEST(ChannelSupervisor, FailingOrThrowingRunsAreRestartedWithoutTakingTheProcessDown) {
  for (auto mode : {ScriptedRunner::Mode::fail_at_once, ScriptedRunner::Mode::throw_at_once}) {
    test::ScratchDir dir;
    auto runner = std::make_shared<ScriptedRunner>(mode);
    Running r;
    testing::internal::CaptureStderr();
    start(r, dir.path(), runner);
    EXPECT_TRUE(runner->wait_runs(4));
    const std::string err = testing::internal::GetCapturedStderr();
    // The failure's line keeps every byte of its text, a control character written escaped.
    if (mode == ScriptedRunner::Mode::fail_at_once) {
      EXPECT_NE(err.find("[channel] /ext/channel.wasm: channel returned error: bad\\u{0}byte\n"), std::string::npos) << err;
    }
  }
}

TEST(ChannelSupervisor, ConfigChangeRestartsButKnownChatsAndTemporariesDoNot) {
  test::ScratchDir dir;
  auto runner = std::make_shared<ScriptedRunner>(ScriptedRunner::Mode::wait_for_stop);
  Running r;
  start(r, dir.path(), runner);
  ASSERT_TRUE(runner->wait_runs(1));
  std::ofstream(dir / "known-chats.json") << "{}";
  std::ofstream(dir / "state.json.tmp") << "{}";
  std::filesystem::rename(dir / "state.json.tmp", dir / "known-chats.json");
  std::this_thread::sleep_for(100ms);  // several polls: none of them may restart
  EXPECT_EQ(runner->runs(), 1);
  std::ofstream(dir / "settings.json") << "{}";
  EXPECT_TRUE(runner->wait_runs(2));
}

TEST(ChannelSupervisor, StopEndsTheRunAndTheSupervisor) {
  test::ScratchDir dir;
  auto runner = std::make_shared<ScriptedRunner>(ScriptedRunner::Mode::wait_for_stop);
  auto r = std::make_unique<Running>();
  start(*r, dir.path(), runner);
  ASSERT_TRUE(runner->wait_runs(1));
  r.reset();  // fires, joins: returns only when the run has ended
  EXPECT_EQ(runner->runs(), 1);
}

TEST(ChannelSnapshot, IgnoredNamesAndChanges) {
  test::ScratchDir dir;
  EXPECT_TRUE(config_snapshot(dir / "missing").empty());
  std::ofstream(dir / "a.json") << "1";
  std::ofstream(dir / "x.tmp") << "1";
  std::ofstream(dir / "known-chats.json") << "1";
  std::filesystem::create_directory(dir / "sub");
  const auto before = config_snapshot(dir.path());
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].name, "a.json");
  EXPECT_EQ(before[1].name, "sub");
  std::ofstream(dir / "a.json") << "22";
  EXPECT_NE(config_snapshot(dir.path()), before);
}

TEST(ChannelHost, EmitOnlyDeclaredNamesAndPayloadForms) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Row {
    std::string payload;
    std::string published;
  };
  // What the daemon's JSON reader refuses is published as a string holding the text.
  const std::vector<Row> rows = {
      {R"({ "z": 1, "sessionId": "ses_1" })", R"({"sessionId":"ses_1","z":1})"},
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"42", "42"},
      {"1e400", R"("1e400")"},
      {deep, "\"" + deep + "\""},
  };
  auto bus = EventBus::create();
  auto rx = bus->control_sender().subscribe();
  ChannelHostState host("m", bus, std::make_shared<ChannelInbox>(), {"x.inbound"}, {}, StopSignal());
  host.emit("turn_completed", "{}");  // not declared: never published
  for (const auto& row : rows) host.emit("x.inbound", row.payload);
  std::vector<DaemonEvent> got;
  while (auto item = rx.try_recv()) {
    if (auto* e = std::get_if<DaemonEvent>(&*item)) got.push_back(*e);
  }
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(got[i].eventType, "x.inbound");
    EXPECT_EQ(got[i].payloadJson, rows[i].published) << "payload " << rows[i].payload.substr(0, 40);
  }
  EXPECT_EQ(got[0].session_id, "ses_1");
}

// Besides its declared names, a channel publishes the inbound traffic of its own package: the
// fixed topic of the built-in plugin it is, and the topics its team connectors are configured
// with. Another package's topics and the daemon's own names stay dropped.
TEST(ChannelHost, EmitTakesThePackagesOwnInboundTopics) {
  struct Row {
    std::string extension_id;
    std::string name;
    std::set<std::string> declared;
    std::vector<std::pair<std::string, nlohmann::json>> connectors;  // plugin id, scope config
    bool published;
    bool listing_fails = false;  // the team connectors cannot be read
  };
  const nlohmann::json chat_topic = {{"inboundTopic", " chat.inbound\u3000"}};
  const std::vector<Row> rows = {
      {"@acme.chat", "x.inbound", {"x.inbound"}, {}, true},
      {"@acme.chat", "y.inbound", {"x.inbound"}, {}, false},
      {"@mossfarl.vu", "vu.inbound", {}, {}, true},
      {"@mossfarl/vu", "vu.inbound", {}, {}, true},
      {"@mossfarl.feishu", "feishu.inbound", {}, {}, true},
      {"@mossfarl.feishu", "vu.inbound", {}, {}, false},
      {"@acme.chat", "vu.inbound", {}, {}, false},
      {"@acme.vu", "vu.inbound", {}, {}, false},
      {"@mossfarl.vu", "turn_completed", {}, {}, false},
      {"@acme.chat", "chat.inbound", {}, {{"@acme.chat", chat_topic}}, true},
      {"@acme/chat", "chat.inbound", {}, {{"@acme.chat", chat_topic}}, true},
      {"@acme.chat", "chat.inbound", {}, {{"@acme.other", chat_topic}, {"@acme.chat", nlohmann::json::object()}}, false},
      {"@acme.chat", " chat.inbound", {}, {{"@acme.chat", chat_topic}}, false},
      {"@acme.chat", "chat.inbound", {}, {{"@acme.chat", {{"inboundTopic", 5}}}}, false},
      {"@acme.chat", "chat.inbound", {}, {{"@acme.chat", nlohmann::json::array({"chat.inbound"})}}, false},
      {"@mossfarl.vu", "vu.custom.inbound", {}, {{"@mossfarl.vu", {{"inboundTopic", "vu.custom.inbound"}}}}, true},
      {"@mossfarl.vu", "feishu.inbound", {}, {{"@mossfarl.vu", {{"inboundTopic", "vu.custom.inbound"}}}}, false},
      {"@acme.chat", "turn_completed", {}, {{"@acme.chat", {{"inboundTopic", "turn_completed"}}}}, false},
      {"@acme.chat", "chat.inbound", {}, {{"@acme.chat", chat_topic}}, false, true},
      {"@acme.chat", "x.inbound", {"x.inbound"}, {}, true, true},
      {"@mossfarl.vu", "vu.inbound", {}, {}, true, true},
  };
  for (const auto& row : rows) {
    std::vector<team::TeamConnector> connectors;
    for (const auto& [plugin, scope] : row.connectors) {
      team::TeamConnector c;
      c.id = "con_" + std::to_string(connectors.size());
      c.plugin_id = plugin;
      c.scope_config = scope;
      connectors.push_back(std::move(c));
    }
    auto bus = EventBus::create();
    auto rx = bus->control_sender().subscribe();
    ChannelHostState host("m", bus, std::make_shared<ChannelInbox>(), row.declared, {}, StopSignal(),
                          {row.extension_id, [connectors, fails = row.listing_fails] {
                             if (fails) throw std::runtime_error("database is locked");
                             return connectors;
                           }});
    host.emit(row.name, "{}");
    std::vector<std::string> got;
    while (auto item = rx.try_recv()) {
      if (auto* e = std::get_if<DaemonEvent>(&*item)) got.push_back(e->eventType);
    }
    const auto expected = row.published ? std::vector<std::string>{row.name} : std::vector<std::string>{};
    EXPECT_EQ(got, expected) << row.extension_id << " emitting '" << row.name << "'";
  }
}

// A connector's message is one line on standard error whatever it holds: every byte is kept, a
// control character written escaped, so a line break or a terminal escape in it starts nothing.
TEST(ChannelHost, LogLineKeepsEveryByteOnItsOneLine) {
  ChannelHostState host("m", nullptr, std::make_shared<ChannelInbox>(), {}, {}, StopSignal());
  const struct {
    std::string level, message, line;
  } cases[] = {
      {"info", std::string("before\0after", 12), "[channel:info] before\\u{0}after\n"},
      {"warn", "one\n[channel:error] forged", "[channel:warn] one\\n[channel:error] forged\n"},
      {"error", "a\r\nb\x1b[31mred\tc", "[channel:error] a\\r\\nb\\u{1b}[31mred\\tc\n"},
      {"in\nfo", "m", "[channel:in\\nfo] m\n"},
      {"info", "caf\xc3\xa9 \"q\" \\", "[channel:info] caf\xc3\xa9 \"q\" \\\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    host.log(c.level, c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(ChannelHost, InboxOrderCancelAndNetwork) {
  auto inbox = std::make_shared<ChannelInbox>();
  StopSignal stop;
  extension::NetworkPermissions net;
  net.outboundDomains = {"*.example.com"};
  ChannelHostState host("m", nullptr, inbox, {}, net, stop.child());
  EXPECT_FALSE(host.recv());
  for (const char* n : {"a", "b", "c"}) inbox->push(n, "{}");
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(host.recv()->first, n);
  EXPECT_FALSE(host.cancelled());
  stop.fire();
  EXPECT_TRUE(host.cancelled());
  EXPECT_EQ(host.check_network("https://api.example.com/x"), std::nullopt);
  EXPECT_EQ(host.check_network("https://badexample.com/"),
            "[PERMISSION_DENIED] network access to https://badexample.com/ is not declared in manifest");
}

TEST(ChannelControlLoop, RoutesBySubscribedNames) {
  auto bus = EventBus::create();
  auto a = std::make_shared<ChannelInbox>();
  auto b = std::make_shared<ChannelInbox>();
  rt::CancellationToken shutdown;
  std::vector<ChannelRoute> routes = {{a, {"turn_completed", "x.reply"}}, {b, {"turn_completed"}}};
  auto runtime = rt::Runtime::create();
  std::thread loop([&] { runtime->block_on(channel_control_loop(routes, bus, shutdown)); });
  // The loop subscribes when it starts; publish until it has seen one event.
  while (a->size() == 0) {
    bus->publish_control(new_daemon_event("turn_completed", nlohmann::json::object()));
    std::this_thread::sleep_for(5ms);
  }
  while (a->pop()) {
  }
  while (b->pop()) {
  }
  bus->publish_control(new_daemon_event("x.reply", {{"text", "hi"}}));
  bus->publish_control(new_daemon_event("other", nlohmann::json::object()));
  bus->publish_control(new_daemon_event("turn_completed", nlohmann::json::object()));
  while (a->size() < 2) std::this_thread::sleep_for(5ms);
  shutdown.cancel();
  loop.join();
  EXPECT_EQ(a->pop()->first, "x.reply");
  EXPECT_EQ(a->pop()->first, "turn_completed");
  ASSERT_GE(b->size(), 1u);
  EXPECT_EQ(b->pop()->first, "turn_completed");
}

}  // namespace
}  // namespace vq::channel
