// The relay runtime over a broker with a scripted extension and a recording built-in driver:
// which side serves a call, attaching with the user's approval, session tabs and page reads.
#include "biz/browser/relay_runtime.hpp"

#include "common/error.hpp"
#include "domain/tool/approval_gate.hpp"
#include "domain/tool/approval_registry.hpp"
#include "infra/browser_relay/relay_broker.hpp"
#include "support/fake_browser_driver.hpp"
#include "support/relay_extension.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/task_outcome.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vq::browser {
namespace {

using nlohmann::json;
using test::RelayAnswer;
using namespace std::chrono_literals;

class RelayRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_text(relay::relay_config_path(dir_.path()), R"({"plainToken":"tok"})");
    relay::RelayBrokerOptions options;
    options.data_dir = dir_.path();
    options.port_override = 0;
    broker_ = relay::RelayBroker::open(options, nullptr);
    ASSERT_EQ(rt_->block_on(broker_->start()), std::nullopt);
    runtime_ = std::make_shared<RelayBrowserRuntime>(builtin_, broker_, dir_.path(), 1280, 720);
  }
  void TearDown() override { rt_->block_on(broker_->stop()); }

  // An extension with one tab 42 that answers like a browser would.
  std::unique_ptr<test::RelayExtension> connect_browser() {
    auto ext = std::make_unique<test::RelayExtension>(broker_->port());
    ext->set_handler([](const std::string& method, const json& params) -> RelayAnswer {
      if (method == "tabs.list")
        return RelayAnswer::ok(
            json{{"tabs", json::array({json{{"tabId", 42}, {"url", "https://news.example/"}, {"title", "News"}},
                                       json{{"tabId", 43}, {"url", "https://chromewebstore.google.com/x"}}})}});
      if (method == "tabs.open") return RelayAnswer::ok(json{{"tabId", 77}, {"url", params.at("url")}, {"title", ""}});
      if (method == "page.read")
        return RelayAnswer::ok(json{{"url", "https://news.example/"}, {"title", "News"}, {"textPreview", "hello"}});
      return RelayAnswer::ok(json{{"ok", true}, {"url", "https://news.example/"}});
    });
    ext->hello(json{{"token", "tok"}, {"connectionId", "c1"}});
    return ext;
  }

  BrowserCallContext context(std::optional<DriverMode> driver, std::optional<std::string> tab = std::nullopt) {
    BrowserCallContext ctx = default_call_context("s1");
    ctx.turn_id = "t1";
    ctx.tool_call_id = "call-1";
    ctx.driver = driver;
    ctx.tab_id = std::move(tab);
    ctx.approvals = gate_;
    return ctx;
  }

  // Answers the first approval that turns up; its record.
  std::thread answer_approval(bool approve, std::shared_ptr<PendingApproval> seen) {
    return std::thread([this, approve, seen] {
      for (int i = 0; i < 400; ++i) {
        auto pending = approvals_->list_pending_approvals();
        if (!pending.empty()) {
          *seen = pending.front();
          approvals_->resolve_pending_approval(pending.front().approvalId, !approve, std::nullopt);
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  template <class T>
  std::string outcome(rt::Task<T> task) {
    return test::task_outcome(*rt_, std::move(task));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  test::ScratchDir dir_;
  std::shared_ptr<test::FakeBrowserDriver> builtin_ = std::make_shared<test::FakeBrowserDriver>();
  std::shared_ptr<ApprovalRegistry> approvals_ = std::make_shared<ApprovalRegistry>();
  std::shared_ptr<const ToolApprovalGate> gate_ = std::make_shared<ToolApprovalGate>(approvals_);
  std::shared_ptr<relay::RelayBroker> broker_;
  std::shared_ptr<RelayBrowserRuntime> runtime_;
};

TEST_F(RelayRuntimeTest, RoutingWithoutABrowser) {
  struct Case {
    std::optional<DriverMode> driver;
    std::optional<std::string> connection;
    std::optional<TabsAction> action;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {DriverMode::autodetect, std::nullopt, std::nullopt, "builtin"},
      {DriverMode::relay, std::nullopt, std::nullopt, "relay"},
      {std::nullopt, std::nullopt, std::nullopt, "builtin"},
      {DriverMode::builtin, std::string("c1"), std::nullopt,
       "[INVALID_ARGUMENT] connectionId is only supported with driver=relay or driver=auto"},
      {DriverMode::builtin, std::nullopt, TabsAction::detach,
       "[UNSUPPORTED] browser.tabs action 'detach' requires driver=relay"},
      {DriverMode::autodetect, std::nullopt, TabsAction::attach, "relay"},
  };
  for (const auto& c : cases) {
    BrowserCallContext ctx = context(c.driver);
    ctx.connection_id = c.connection;
    std::string got;
    try {
      got = runtime_->route(ctx, false, c.action) == RouteTarget::relay ? "relay" : "builtin";
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
  // The built-in side answers an auto list with its tabs marked, and no connections.
  const json list = rt_->block_on(runtime_->tabs_for(context(DriverMode::autodetect), TabsAction::list));
  EXPECT_EQ(list, (json{{"driver", "auto"},
                        {"connections", json::array()},
                        {"tabs", json::array({json{{"tabId", "b1"}, {"driver", "builtin"}}})}}));
}

TEST_F(RelayRuntimeTest, OpeningANewTabAsksTheUserAndLeasesTheTab) {
  auto ext = connect_browser();
  EXPECT_EQ(runtime_->route(context(DriverMode::autodetect), true, std::nullopt), RouteTarget::relay);
  auto seen = std::make_shared<PendingApproval>();
  std::thread approver = answer_approval(true, seen);
  BrowserOpenRequest request;
  request.url = "https://u:p@example.com/";
  const Snapshot s = rt_->block_on(runtime_->open_for(context(DriverMode::relay), request));
  approver.join();
  EXPECT_EQ(seen->reason, "允许 AI 在用户浏览器（Chrome）中打开并附着新标签页 https://***@example.com/");
  EXPECT_EQ(seen->callId, "call-1");
  EXPECT_EQ(seen->toolName, "@velquine.core:browser.open");
  EXPECT_EQ(json::parse(seen->argumentsJson).at("action"), "open_attach");
  EXPECT_EQ(s.driver, "relay");
  EXPECT_EQ(s.tab_id, "77");
  EXPECT_EQ(s.text_preview, "hello");
  EXPECT_EQ(s.viewport, (Viewport{1280, 720}));
  EXPECT_EQ(broker_->lease("c1", 77)->session_id, "s1");

  // Later calls of the session without a driver follow it to the relay.
  const json read = rt_->block_on(runtime_->read_for(context(std::nullopt), BrowserReadRequest{}));
  EXPECT_EQ(read.at("driver"), "relay");
  EXPECT_EQ(read.at("tabId"), "77");
  EXPECT_TRUE(builtin_->calls().empty());
  // Open without a driver still goes to the built-in browser.
  rt_->block_on(runtime_->open_for(context(std::nullopt), BrowserOpenRequest{}));
  EXPECT_EQ(builtin_->last().at("op"), "open");
}

TEST_F(RelayRuntimeTest, AttachingAnExistingTab) {
  auto ext = connect_browser();
  // Without a gate nothing that changes the browser is sent.
  BrowserCallContext no_gate = context(DriverMode::relay, "42");
  no_gate.approvals = nullptr;
  EXPECT_EQ(outcome(runtime_->tabs_for(no_gate, TabsAction::attach)),
            "[APPROVAL_REQUIRED] tool approval gate is required before attaching to a user browser tab");
  // A protected tab is refused before anything is asked.
  EXPECT_EQ(outcome(runtime_->tabs_for(context(DriverMode::relay, "43"), TabsAction::attach)),
            "[PROTECTED_URL] target URL blocked by velquine browser relay policy (protected-extension-store)");
  auto denied = std::make_shared<PendingApproval>();
  std::thread deny = answer_approval(false, denied);
  EXPECT_EQ(outcome(runtime_->tabs_for(context(DriverMode::relay, "42"), TabsAction::attach)),
            "[APPROVAL_DENIED] user denied attaching relay browser tab (42) on Chrome");
  deny.join();
  EXPECT_EQ(denied->reason,
            "允许 AI 附着并操作用户浏览器标签页「News」(https://news.example/) [browser=Chrome, tabId=42]");
  for (const json& r : ext->requests()) EXPECT_NE(r.at("method"), "tabs.attach");

  auto approved = std::make_shared<PendingApproval>();
  std::thread approve = answer_approval(true, approved);
  const json attached = rt_->block_on(runtime_->tabs_for(context(DriverMode::relay, "42"), TabsAction::attach));
  approve.join();
  EXPECT_EQ(attached.at("attached"), true);
  EXPECT_EQ(attached.at("tabIdNumber"), 42);
  // Held by this session: no second question, no relay traffic.
  const auto before = ext->requests().size();
  rt_->block_on(runtime_->tabs_for(context(DriverMode::relay, "42"), TabsAction::attach));
  EXPECT_EQ(ext->requests().size(), before);
  // Another session gets the conflict.
  BrowserCallContext other = context(DriverMode::relay, "42");
  other.session_id = "s2";
  EXPECT_EQ(outcome(runtime_->click_for(other, ClickTarget{})),
            "[DEBUGGER_CONFLICT] relay tab 42 on browser c1 is leased by another session");
  // Detaching names the tab and its browser; attached again, closing forgets it.
  const json detached = rt_->block_on(runtime_->tabs_for(context(DriverMode::relay, "42"), TabsAction::detach));
  EXPECT_EQ(
      detached,
      (json{{"driver", "relay"}, {"detached", true}, {"detachedCount", 1}, {"connectionId", "c1"}, {"tabId", "42"}}));
  EXPECT_FALSE(broker_->lease("c1", 42));
  std::thread again = answer_approval(true, std::make_shared<PendingApproval>());
  rt_->block_on(runtime_->tabs_for(context(DriverMode::relay, "42"), TabsAction::attach));
  again.join();
  // Closing forgets the tab; the session then has none.
  rt_->block_on(runtime_->close_for(context(DriverMode::relay)));
  EXPECT_FALSE(broker_->lease("c1", 42));
  EXPECT_TRUE(outcome(runtime_->click_for(context(DriverMode::relay), ClickTarget{}))
                  .starts_with("[TAB_NOT_ATTACHED] this session has no attached relay tab"));
}

TEST(RelayRuntimeHelpers, PromptsAndFolders) {
  EXPECT_EQ(relay_attach_prompt("Chrome", 42, "https://x/", ""),
            "允许 AI 附着并操作用户浏览器标签页 https://x/ [browser=Chrome, tabId=42]");
  EXPECT_EQ(relay_attach_prompt("Edge", 42, "", ""), "允许 AI 附着并操作用户浏览器标签页 [browser=Edge, tabId=42]");
  EXPECT_EQ(relay_attach_prompt("Edge", std::nullopt, "", ""), "允许 AI 在用户浏览器（Edge）中新建并附着标签页");
  EXPECT_EQ(relay_session_folder_name("a/b:c"), "a_b_c");
  EXPECT_EQ(relay_session_folder_name("会话 ١٢"), "会话_١٢");  // letters and digits of any script
  EXPECT_EQ(relay_session_folder_name("a\xff/"), "a__");
  EXPECT_EQ(relay_session_folder_name(""), "default");
}

// The viewport from the environment: an unsigned 32-bit decimal number (one leading "+"
// allowed) clamped to its range; unset or not such a number (an overflow included), the default.
TEST(RelayRuntimeHelpers, ViewportFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {std::nullopt, 1280, 720}, {"100", 320, 240},   {"5000", 3840, 2160},       {"-5", 1280, 720},
      {"wide", 1280, 720},       {" 1600 ", 1600, 1600}, {"+1600", 1600, 1600},   {"++1600", 1280, 720},
      {"+", 1280, 720},          {"", 1280, 720},     {"4294967295", 3840, 2160}, {"4294967296", 1280, 720},
      {"99999999999999999999", 1280, 720},
  };
  for (const Case& c : cases) {
    test::ScopedEnv width("VELQUINE_BROWSER_WIDTH", c.value);
    test::ScopedEnv height("VELQUINE_BROWSER_HEIGHT", c.value);
    EXPECT_EQ(browser_viewport_width(), c.width) << c.value.value_or("unset");
    EXPECT_EQ(browser_viewport_height(), c.height) << c.value.value_or("unset");
  }
}

}  // namespace
}  // namespace vq::browser
