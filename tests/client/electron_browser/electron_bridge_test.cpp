// The built-in browser bridge against a loopback endpoint standing in for the desktop
// application: settings discovery, request bodies, answers and failures.
#include "client/electron_browser/electron_bridge.hpp"

#include "common/runtime/runtime.hpp"
#include "domain/browser/browser_event_port.hpp"
#include "domain/event/event_publisher.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/task_outcome.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

namespace vq::browser {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SessionEvents final : public EventPublisher {
 public:
  void publish(DaemonEvent event) override {
    std::lock_guard lock(mutex);
    payloads.push_back(json::parse(event.payloadJson));
  }
  std::mutex mutex;
  std::vector<json> payloads;
};

class ElectronBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
    test::write_text(data_ / "runtime" / "electron-browser.json",
                     json{{"port", server_.port()}, {"bearerToken", " secret "}, {"host", ""}}.dump());
    server_.on("/goto",
               test::ScriptedResponse{200, {}, R"({"url":"https://a:b@x.example/","title":"X","cursor":{"x":1}})"});
    server_.on("/close", test::ScriptedResponse{200, {}, R"({"ok":false})"});
    server_.on("/tabs", test::ScriptedResponse{500, {}, R"({"error":"[BROWSER_ERROR] no https://u:p@h/"})"});
    server_.on("/read", test::ScriptedResponse{200, {}, "plain words"});
    server_.on("/download", test::ScriptedResponse{200, {}, R"({"finalPath":null,"path":"/x"})"});
    server_.on("/scroll", test::ScriptedResponse{200, {}, "{}"});
    server_.on("/type", test::ScriptedResponse{200, {}, "{}"});
    server_.on("/click", test::ScriptedResponse{404, {}, ""});
    server_.on("/query", test::ScriptedResponse{200, {}, R"({"matches":[{},{},{}],"total":5,"truncated":"yes"})"});
  }

  template <class T>
  std::string outcome(rt::Task<T> task) {
    return test::task_outcome(*rt_, std::move(task));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  test::ScratchDir dir_;
  fs::path data_;
  test::LoopbackHttpServer server_;
  std::shared_ptr<SessionEvents> events_ = std::make_shared<SessionEvents>();
  std::shared_ptr<ElectronBrowserBridge> bridge() {
    return std::make_shared<ElectronBrowserBridge>(data_, 1280, 720, std::make_shared<BrowserEventPort>(events_));
  }
};

TEST_F(ElectronBridgeTest, RequestsAndAnswers) {
  auto b = bridge();
  const Snapshot s = rt_->block_on(b->goto_url("s1", "https://x.example/"));
  EXPECT_EQ(s.url, "https://***@x.example/");
  EXPECT_EQ(s.driver, "builtin");
  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.header("authorization"), "Bearer secret");
  EXPECT_EQ(json::parse(sent.body), (json{{"sessionId", "s1"}, {"url", "https://x.example/"}}));
  ASSERT_EQ(events_->payloads.size(), 1u);
  EXPECT_EQ(events_->payloads[0].at("running"), true);
  EXPECT_EQ(events_->payloads[0].at("cursor"), (json{{"x", 1}}));

  const BrowserCloseResult closed = rt_->block_on(b->close_in("s1", std::string("7")));
  EXPECT_FALSE(closed.closed);
  EXPECT_EQ(closed.tab_id, "7");
  EXPECT_EQ(events_->payloads.back().at("running"), false);

  rt_->block_on(b->scroll("s1", 300));
  EXPECT_EQ(json::parse(server_.requests().back().body),
            (json{{"sessionId", "s1"}, {"tabId", nullptr}, {"deltaX", 0.0}, {"deltaY", 300.0}}));
  rt_->block_on(b->type_text("s1", std::nullopt, "hi"));
  EXPECT_FALSE(json::parse(server_.requests().back().body).contains("tabId"));

  EXPECT_EQ(rt_->block_on(b->read_in("s1", BrowserReadRequest{})), (json{{"error", "plain words"}}));
  EXPECT_EQ(outcome(b->tabs_in("s1", TabsAction::list, std::nullopt)), "[BROWSER_ERROR] no https://***@h/");
  EXPECT_EQ(outcome(b->tabs_for(default_call_context("s1"), TabsAction::detach)),
            "[UNSUPPORTED] browser.tabs action 'detach' requires driver=relay");
  EXPECT_EQ(outcome(b->download(default_call_context("s1"), BrowserDownloadRequest{})),
            "[BROWSER_ERROR] builtin browser download returned empty finalPath");
  const BrowserQueryResult q = rt_->block_on(b->query(default_call_context("s1"), BrowserQueryRequest{}));
  EXPECT_EQ(q.total, 5u);
  EXPECT_TRUE(q.truncated);  // not a boolean: three of five
  EXPECT_EQ(outcome(b->click_in("s1", std::nullopt, ClickTarget{})),
            "[BROWSER_ERROR] electron bridge HTTP 404 Not Found: null");
  EXPECT_TRUE(rt_->block_on(b->list_tabs()).empty());  // a failing list is an empty list
  // An answer is read in the charset its Content-Type names; bytes not valid there, or in UTF-8
  // when it names none (or one unknown), read as U+FFFD.
  const struct {
    std::string content_type;
    std::string body;
    json value;
  } decoded[] = {
      {"text/plain; charset=ISO-8859-1", "caf\xe9", {{"error", "café"}}},
      {"application/json; charset=\"iso-8859-1\"", "{\"title\":\"caf\xe9\"}", {{"title", "café"}}},
      {"text/plain; charset=GBK", "\xd6\xd0\xce\xc4", {{"error", "中文"}}},
      {"text/plain", "caf\xe9", {{"error", "caf\uFFFD"}}},
      {"text/plain; charset=no-such-set", "caf\xe9 \xe4\xb8\xad", {{"error", "caf\uFFFD 中"}}},
      {"text/plain; charset=utf-8", "\xff", {{"error", "\uFFFD"}}},
  };
  for (const auto& d : decoded) {
    server_.on("/read", test::ScriptedResponse{200, {{"Content-Type", d.content_type}}, d.body});
    EXPECT_EQ(rt_->block_on(b->read_in("s1", BrowserReadRequest{})), d.value) << d.content_type;
  }
  // An answer over 64 MiB is not held.
  server_.on("/goto", test::ScriptedResponse{200, {}, std::string((64u << 20) + 1, ' ')});
  EXPECT_TRUE(outcome(b->goto_url("s1", "https://x.example/")).starts_with("[BROWSER_UNAVAILABLE] electron bridge: "));
}

TEST_F(ElectronBridgeTest, NotReadyWithoutAUsablePort) {
  const std::string not_ready =
      "[BROWSER_UNAVAILABLE] Electron desktop browser bridge is not ready; open the desktop app to use browser.* tools";
  // Settings over 1 MiB are not read, though they name a port.
  const std::string oversized = json{{"port", server_.port()}}.dump() + std::string(1 << 20, ' ');
  for (std::string text : {std::string(), std::string("{}"), std::string(R"({"port":"80"})"), std::string("not json"),
                           oversized}) {
    if (text.empty())
      fs::remove(data_ / "runtime" / "electron-browser.json");
    else
      test::write_text(data_ / "runtime" / "electron-browser.json", text);
    EXPECT_EQ(outcome(bridge()->goto_url("s1", "https://x/")), not_ready) << text.substr(0, 20);
  }
  EXPECT_EQ(rt_->block_on(bridge()->status(std::nullopt)), std::nullopt);
  // The data directory's parent is the second place looked at.
  fs::remove(data_ / "runtime" / "electron-browser.json");
  test::write_text(dir_.path() / "runtime" / "electron-browser.json", json{{"port", server_.port()}}.dump());
  EXPECT_EQ(find_bridge_endpoint(data_).base_url, "http://127.0.0.1:" + std::to_string(server_.port()));
}

// A token that is no header value fails the call before anything is sent.
TEST_F(ElectronBridgeTest, ATokenThatIsNoHeaderValueIsNeverSent) {
  const std::vector<std::string> tokens{"sec\r\nX-Evil: 1", "sec\nret", std::string("sec\0ret", 7)};
  for (const std::string& token : tokens) {
    test::write_text(data_ / "runtime" / "electron-browser.json",
                     json{{"port", server_.port()}, {"bearerToken", token}}.dump());
    EXPECT_EQ(outcome(bridge()->goto_url("s1", "https://x.example/")),
              "[BROWSER_UNAVAILABLE] electron bridge: invalid value for header Authorization");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ElectronBridgeFolders, ScreenshotSessionFolder) {
  const std::string long_id(60, 'a');
  const std::string name = builtin_session_folder_name(long_id.substr(0, 10) + "/" + long_id);
  EXPECT_EQ(name.size(), 48u + 1 + 8);
  EXPECT_EQ(name[10], '_');
  EXPECT_NE(builtin_session_folder_name(long_id + "x"), builtin_session_folder_name(long_id + "y"));
}

}  // namespace
}  // namespace vq::browser
