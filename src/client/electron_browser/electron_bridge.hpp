#pragma once
// The desktop application's built-in browser, reached over its loopback HTTP endpoint
// (described by runtime/electron-browser.json, read anew for every request), as a
// BrowserDriver: every operation is at most one POST and its answer becomes the result.
#include "domain/browser/browser_driver.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vq::browser {

class BrowserEventPort;

struct BridgeEndpoint {
  std::string base_url;  // "http://host:port"
  std::optional<std::string> bearer_token;
};

// The endpoint from <data>/runtime/electron-browser.json, else from the data directory's
// parent; throws the not-ready error when neither names a usable port.
BridgeEndpoint find_bridge_endpoint(const std::filesystem::path& data_dir);

// The session folder of a built-in screenshot: the first 48 characters of the id made safe,
// "-" and 8 hex digits of its SHA-256.
std::string builtin_session_folder_name(const std::string& session_id);

class ElectronBrowserBridge final : public BrowserDriver, public std::enable_shared_from_this<ElectronBrowserBridge> {
 public:
  ElectronBrowserBridge(std::filesystem::path data_dir, std::uint32_t width, std::uint32_t height,
                        std::shared_ptr<const BrowserEventPort> events);

  // One POST; the answer's JSON (null for an empty body, {"error": text} for text) or a thrown
  // error.
  rt::Task<Json> post_bridge_json(std::string path, Json body) const;
  // post_bridge_json, the snapshot of its answer, and the "browser.session" event.
  rt::Task<Snapshot> post_for_snapshot(std::string path, Json body, std::string session_id) const;

  rt::Task<Snapshot> open(std::string session_id, std::optional<std::string> url) override;
  rt::Task<Snapshot> goto_url(std::string session_id, std::string url) override;
  rt::Task<Snapshot> click(std::string session_id, ClickTarget target) override;
  rt::Task<Snapshot> type_text(std::string session_id, std::optional<std::string> selector, std::string text) override;
  rt::Task<Snapshot> press(std::string session_id, BrowserKey key) override;
  rt::Task<Snapshot> scroll(std::string session_id, double delta_y) override;
  rt::Task<BrowserScreenshotResult> screenshot(std::string session_id, bool jpeg,
                                               std::optional<std::uint8_t> quality) override;
  rt::Task<BrowserCloseResult> close(std::string session_id) override;
  rt::Task<std::vector<Snapshot>> list_tabs() override;
  rt::Task<std::optional<Snapshot>> status(std::optional<std::string> session_id) override;
  rt::Task<Snapshot> open_in(std::string session_id, BrowserOpenRequest request) override;
  rt::Task<Snapshot> goto_in(std::string session_id, std::string url, BrowserNavigationOptions options) override;
  rt::Task<Json> read_in(std::string session_id, BrowserReadRequest request) override;
  rt::Task<Snapshot> click_in(std::string session_id, std::optional<std::string> tab_id, ClickTarget target) override;
  rt::Task<Snapshot> type_in(std::string session_id, BrowserTypeRequest request) override;
  rt::Task<Snapshot> press_in(std::string session_id, BrowserKey key, std::optional<std::string> tab_id) override;
  rt::Task<Snapshot> scroll_by(std::string session_id, double delta_x, double delta_y) override;
  rt::Task<Snapshot> scroll_in(std::string session_id, double delta_x, double delta_y,
                               std::optional<std::string> tab_id) override;
  rt::Task<BrowserScreenshotResult> screenshot_in(std::string session_id, std::optional<std::string> tab_id, bool jpeg,
                                                  std::optional<std::uint8_t> quality) override;
  rt::Task<BrowserCloseResult> close_in(std::string session_id, std::optional<std::string> tab_id) override;
  rt::Task<Json> tabs_in(std::string session_id, TabsAction action, std::optional<std::string> tab_id) override;
  rt::Task<Snapshot> click_with_wait_for(BrowserCallContext ctx, ClickTarget target, ClickOptions options) override;
  rt::Task<Snapshot> upload(BrowserCallContext ctx, BrowserUploadRequest request) override;
  rt::Task<BrowserQueryResult> query(BrowserCallContext ctx, BrowserQueryRequest request) override;
  rt::Task<BrowserDownloadResult> download(BrowserCallContext ctx, BrowserDownloadRequest request) override;

 private:
  std::filesystem::path data_dir_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<const BrowserEventPort> events_;  // "browser.session" and "browser.frame" leave through it
};

}  // namespace vq::browser
