#pragma once
// The one BrowserDriver the browser tools hold: it serves each call either through the relay
// (the user's own browser, tabs leased per session) or through the built-in browser, by the
// call's driver mode, its tab id, the connected browsers and the session's last driver.
#include "biz/browser/browser_runtime.hpp"
#include "domain/browser/browser_driver.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vq {
class EventPublisher;
}
namespace vq::relay {
class RelayBroker;
}

namespace vq::browser {

struct RelayTabRef {
  std::string connection_id;
  std::uint64_t tab_id = 0;
};

struct RelayTabInfo {
  std::string url;
  std::string title;
  bool active = false;
};

struct RelayAttachedTab {
  std::string connection_id;
  std::uint64_t tab_id = 0;
  std::string url;
  std::string title;
  std::optional<std::int64_t> window_id;
  bool active = false;
};

enum class RouteTarget { relay, builtin };

inline constexpr std::string_view kBrowserOpenToolId = "@velquine.core:browser.open";
inline constexpr std::string_view kBrowserGotoToolId = "@velquine.core:browser.goto";
inline constexpr std::string_view kBrowserTabsToolId = "@velquine.core:browser.tabs";

class RelayBrowserRuntime final : public BrowserDriver,
                                  public BrowserRuntime,
                                  public std::enable_shared_from_this<RelayBrowserRuntime> {
 public:
  RelayBrowserRuntime(std::shared_ptr<BrowserDriver> builtin, std::shared_ptr<relay::RelayBroker> broker,
                      std::filesystem::path data_dir, std::uint32_t width, std::uint32_t height);

  const std::shared_ptr<relay::RelayBroker>& broker() const noexcept { return broker_; }

  // Routing.
  RouteTarget route(const BrowserCallContext& ctx, bool open, std::optional<TabsAction> action) const;
  bool session_has_relay_tab(const std::string& session_id) const;
  void remember_session_driver(const std::string& session_id, bool relay);
  std::optional<bool> remembered_driver(const std::string& session_id) const;

  // Session tabs.
  rt::Task<RelayTabRef> resolve_session_tab(BrowserCallContext ctx, std::optional<std::string> explicit_tab);
  rt::Task<RelayTabRef> reattach_suspended_tab(BrowserCallContext ctx, std::string connection_id, std::uint64_t tab_id);
  rt::Task<RelayTabInfo> find_tab_info(std::string connection_id, std::uint64_t tab_id);
  rt::Task<Snapshot> read_page_snapshot(BrowserCallContext ctx, std::string connection_id, std::uint64_t tab_id,
                                        std::optional<Json> action_result);
  // Attach and approval.
  rt::Task<RelayAttachedTab> attach_tab(BrowserCallContext ctx, std::string tool_id, std::string connection_id,
                                        std::uint64_t tab_id);
  struct AttachApproval {
    BrowserCallContext ctx;
    std::string tool_id;
    std::string action;  // "attach" or "open_attach"
    std::string connection_id;
    std::optional<std::uint64_t> tab_id;
    std::string url;
    std::string title;
  };
  rt::Task<void> request_attach_approval(AttachApproval approval);
  // Tab operations.
  rt::Task<Snapshot> open_relay_tab(BrowserCallContext ctx, BrowserOpenRequest request);
  rt::Task<Json> relay_tabs_action(BrowserCallContext ctx, TabsAction action);
  rt::Task<std::uint64_t> detach_relay_tabs(std::optional<std::uint64_t> tab_id, std::optional<std::string> session_id,
                                            bool all, std::optional<std::string> connection_id);
  rt::Task<BrowserCloseResult> close_relay_tab(BrowserCallContext ctx, std::optional<std::string> tab_id);
  // Page operations.
  rt::Task<Snapshot> relay_page_goto(BrowserCallContext ctx, std::string url, BrowserNavigationOptions options);
  rt::Task<Json> relay_page_read(BrowserCallContext ctx, BrowserReadRequest request);
  rt::Task<Snapshot> relay_page_click(BrowserCallContext ctx, ClickTarget target, ClickOptions options);
  rt::Task<Snapshot> relay_page_type(BrowserCallContext ctx, BrowserTypeRequest request);
  rt::Task<Snapshot> relay_page_press(BrowserCallContext ctx, BrowserKey key);
  rt::Task<BrowserQueryResult> relay_page_query(BrowserCallContext ctx, BrowserQueryRequest request);
  rt::Task<Snapshot> relay_page_scroll(BrowserCallContext ctx, double delta_x, double delta_y);
  rt::Task<Snapshot> relay_page_upload(BrowserCallContext ctx, BrowserUploadRequest request);
  rt::Task<BrowserDownloadResult> relay_page_download(BrowserCallContext ctx, BrowserDownloadRequest request);
  rt::Task<BrowserScreenshotResult> relay_page_screenshot(BrowserCallContext ctx, bool jpeg,
                                                          std::optional<std::uint8_t> quality);

  // BrowserDriver.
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
  rt::Task<Snapshot> open_for(BrowserCallContext ctx, BrowserOpenRequest request) override;
  rt::Task<Snapshot> goto_for(BrowserCallContext ctx, std::string url, BrowserNavigationOptions options) override;
  rt::Task<Json> read_for(BrowserCallContext ctx, BrowserReadRequest request) override;
  rt::Task<Snapshot> click_for(BrowserCallContext ctx, ClickTarget target) override;
  rt::Task<Snapshot> click_with_wait_for(BrowserCallContext ctx, ClickTarget target, ClickOptions options) override;
  rt::Task<Snapshot> type_for(BrowserCallContext ctx, BrowserTypeRequest request) override;
  rt::Task<Snapshot> press_for(BrowserCallContext ctx, BrowserKey key) override;
  rt::Task<Snapshot> upload(BrowserCallContext ctx, BrowserUploadRequest request) override;
  rt::Task<BrowserQueryResult> query(BrowserCallContext ctx, BrowserQueryRequest request) override;
  rt::Task<BrowserDownloadResult> download(BrowserCallContext ctx, BrowserDownloadRequest request) override;
  rt::Task<Snapshot> scroll_for(BrowserCallContext ctx, double delta_x, double delta_y) override;
  rt::Task<BrowserScreenshotResult> screenshot_for(BrowserCallContext ctx, bool jpeg,
                                                   std::optional<std::uint8_t> quality) override;
  rt::Task<BrowserCloseResult> close_for(BrowserCallContext ctx) override;
  rt::Task<Json> tabs_for(BrowserCallContext ctx, TabsAction action) override;

  // BrowserRuntime (the HTTP faces' view).
  rt::Task<std::optional<BrowserTargetRecord>> browser_session_status(std::optional<std::string> session_id) override;
  rt::Task<std::vector<BrowserTargetRecord>> list_browser_targets() override;

 private:
  std::string relay_name(const std::string& connection_id) const;
  void forget_memory_if_no_tab(const std::string& session_id);

  std::shared_ptr<BrowserDriver> builtin_;
  std::shared_ptr<relay::RelayBroker> broker_;
  std::filesystem::path data_dir_;
  std::uint32_t width_;
  std::uint32_t height_;
  mutable std::mutex memory_mutex_;
  std::map<std::string, bool> memory_;
};

// VELQUINE_BROWSER_WIDTH (default 1280, 320..3840) and VELQUINE_BROWSER_HEIGHT (default 720,
// 240..2160).
std::uint32_t browser_viewport_width();
std::uint32_t browser_viewport_height();

// The session folder name of a relay screenshot: letters, digits, "-", "." and "_" kept,
// anything else "_", "default" when empty.
std::string relay_session_folder_name(const std::string& session_id);

// The approval prompt of an attach (the Chinese line that names browser and page).
std::string relay_attach_prompt(const std::string& browser_name, const std::optional<std::uint64_t>& tab_id,
                                const std::string& shown_url, const std::string& title);

// The broker (opened on the data directory, or the offline fallback), the built-in bridge and
// the runtime over both. `watch` switches on the settings watcher and the creation of a
// missing settings file.
struct BrowserWiring {
  std::shared_ptr<relay::RelayBroker> broker;
  std::shared_ptr<RelayBrowserRuntime> runtime;
};
BrowserWiring make_relay_browser_driver(const std::filesystem::path& data_dir, std::shared_ptr<EventPublisher> events,
                                        bool watch);

}  // namespace vq::browser
