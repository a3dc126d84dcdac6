#pragma once
// A BrowserDriver that records each call (operation name and its arguments as JSON) and
// answers with a plain snapshot; used for the built-in side of the relay runtime and behind
// the browser tools.
#include "domain/browser/browser_driver.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

class FakeBrowserDriver final : public browser::BrowserDriver {
 public:
  using Snapshot = browser::Snapshot;
  using Json = nlohmann::json;

  std::vector<Json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  Json last() const {
    std::lock_guard lock(mutex_);
    return calls_.empty() ? Json() : calls_.back();
  }

  rt::Task<Snapshot> open(std::string s, std::optional<std::string> url) override {
    co_return page("open", s, {{"url", url ? Json(*url) : Json()}});
  }
  rt::Task<Snapshot> goto_url(std::string s, std::string url) override { co_return page("goto", s, {{"url", url}}); }
  rt::Task<Snapshot> click(std::string s, browser::ClickTarget t) override { co_return page("click", s, target(t)); }
  rt::Task<Snapshot> type_text(std::string s, std::optional<std::string> selector, std::string text) override {
    co_return page("type", s, {{"selector", selector ? Json(*selector) : Json()}, {"text", text}});
  }
  rt::Task<Snapshot> press(std::string s, browser::BrowserKey k) override {
    co_return page("press", s,
                   {{"key", k.key},
                    {"code", k.code},
                    {"vk", k.windows_virtual_key_code},
                    {"modifiers", k.modifiers},
                    {"text", k.text ? Json(*k.text) : Json()}});
  }
  rt::Task<Snapshot> scroll(std::string s, double dy) override { co_return page("scroll", s, {{"deltaY", dy}}); }
  rt::Task<browser::BrowserScreenshotResult> screenshot(std::string s, bool jpeg,
                                                        std::optional<std::uint8_t> q) override {
    record("screenshot", s, {{"jpeg", jpeg}, {"quality", q ? Json(*q) : Json()}});
    browser::BrowserScreenshotResult r;
    r.path = "/nonexistent/shot.png";
    r.format = jpeg ? "jpeg" : "png";
    co_return r;
  }
  rt::Task<browser::BrowserCloseResult> close(std::string s) override {
    record("close", s, {});
    co_return browser::BrowserCloseResult{true, s, std::nullopt, "builtin", std::nullopt};
  }
  rt::Task<std::vector<Snapshot>> list_tabs() override { co_return std::vector<Snapshot>{}; }
  rt::Task<std::optional<Snapshot>> status(std::optional<std::string>) override { co_return std::nullopt; }
  rt::Task<Json> read_in(std::string s, browser::BrowserReadRequest r) override {
    record("read", s, {{"maxChars", r.max_chars}, {"includeElements", r.include_elements}});
    co_return Json{{"text", "page"}};
  }
  rt::Task<Json> tabs_in(std::string s, browser::TabsAction a, std::optional<std::string> tab) override {
    record("tabs", s, {{"action", std::string(browser::tabs_action_name(a))}, {"tabId", tab ? Json(*tab) : Json()}});
    co_return Json{{"tabs", Json::array({Json{{"tabId", "b1"}}})}};
  }
  rt::Task<Snapshot> click_with_wait_for(browser::BrowserCallContext c, browser::ClickTarget t,
                                         browser::ClickOptions o) override {
    Json args = target(t);
    args["hover"] = o.hover;
    args["waitMs"] = o.wait_ms ? Json(*o.wait_ms) : Json();
    co_return page("click_with_wait", c.session_id, args);
  }
  rt::Task<Snapshot> upload(browser::BrowserCallContext c, browser::BrowserUploadRequest r) override {
    co_return page("upload", c.session_id,
                   {{"files", r.files},
                    {"intercept", r.intercept_file_chooser},
                    {"timeoutMs", r.timeout_ms ? Json(*r.timeout_ms) : Json()}});
  }
  rt::Task<browser::BrowserQueryResult> query(browser::BrowserCallContext c, browser::BrowserQueryRequest r) override {
    record("query", c.session_id, {{"selector", r.selector}, {"attributes", r.attributes}, {"limit", r.limit}});
    co_return browser::BrowserQueryResult{};
  }
  rt::Task<browser::BrowserDownloadResult> download(browser::BrowserCallContext c,
                                                    browser::BrowserDownloadRequest r) override {
    record("download", c.session_id, {{"targetDir", r.target_dir ? Json(*r.target_dir) : Json()}});
    browser::BrowserDownloadResult out;
    out.final_path = download_source;
    out.driver = "builtin";
    out.saved_in_workspace = false;
    co_return out;
  }

  std::string download_source;

 private:
  static Json target(const browser::ClickTarget& t) {
    return {{"kind", static_cast<int>(t.kind)},
            {"value", t.value},
            {"role", t.role ? Json(*t.role) : Json()},
            {"exact", t.exact}};
  }
  void record(std::string op, const std::string& session, Json args) {
    args["op"] = std::move(op);
    args["session"] = session;
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(args));
  }
  Snapshot page(std::string op, const std::string& session, Json args) {
    record(std::move(op), session, std::move(args));
    Snapshot s;
    s.session_id = session;
    s.url = "https://builtin.example/";
    s.driver = "builtin";
    return s;
  }

  mutable std::mutex mutex_;
  std::vector<Json> calls_;
};

}  // namespace vq::test
