#pragma once
// The one interface through which the browser tools drive a browser: the built-in browser of
// the desktop application and the user's own browser through the relay implement it. 35
// operations in a fixed order: 1-10 base, 11-21 per session, 22-35 with the whole call
// context. Errors are thrown as vq::Error texts with a bracketed code.
#include "common/runtime/runtime.hpp"
#include "domain/browser/page_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
class ToolApprovalGate;
}

namespace vq::browser {

enum class DriverMode { builtin, relay, autodetect };
enum class TabsAction { list, activate, close, attach, detach };
std::string_view tabs_action_name(TabsAction action) noexcept;

// The caller record of the tool-call context, passed on unchanged into approvals.
struct CallerRecord {
  std::string first;
  std::string second;
  std::optional<std::string> third;
  friend bool operator==(const CallerRecord&, const CallerRecord&) = default;
};

struct BrowserCallContext {
  std::string session_id;
  std::string approval_session_id;  // approvals ask in this session when not empty
  std::string turn_id;
  std::string tool_call_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> connection_id;
  std::optional<DriverMode> driver;
  bool new_tab = false;
  std::shared_ptr<const ToolApprovalGate> approvals;
  std::optional<CallerRecord> caller;
};
// A context that carries only the session id.
BrowserCallContext default_call_context(std::string session_id);

struct ClickTarget {
  enum class Kind { selector, ref, text, point } kind = Kind::selector;
  std::string value;  // selector, ref or visible text
  std::optional<std::string> role;
  bool exact = false;
  double x = 0;
  double y = 0;
};

struct ClickOptions {
  bool hover = false;
  std::optional<std::string> wait_for_selector;
  std::optional<std::uint64_t> wait_ms;
};

struct BrowserKey {
  std::string key;
  std::string code;
  std::optional<std::string> text;
  std::uint32_t windows_virtual_key_code = 0;
  std::uint8_t modifiers = 0;  // 1 Alt, 2 Control, 4 Meta, 8 Shift
  friend bool operator==(const BrowserKey&, const BrowserKey&) = default;
};

struct BrowserOpenRequest {
  std::optional<std::string> url, wait_until, wait_for_selector, tab_id, proxy;
  bool new_tab = false;
};

struct BrowserNavigationOptions {
  std::optional<std::string> tab_id, wait_until, wait_for_selector;
};

struct BrowserReadRequest {
  std::optional<std::string> tab_id, selector, query;
  bool include_elements = true;
  std::uint64_t max_chars = 6000;
};

struct BrowserTypeRequest {
  std::optional<std::string> tab_id;
  std::string text;
  std::optional<std::string> ref, selector, placeholder, label, role, name;
  bool clear = false;
  bool submit = false;
};

struct BrowserUploadRequest {
  std::optional<std::string> tab_id, ref, selector;
  std::vector<std::string> files;
  std::optional<std::string> trigger_ref, trigger_selector, trigger_text;
  bool intercept_file_chooser = false;
  std::optional<std::uint64_t> timeout_ms;
};

struct BrowserQueryRequest {
  std::optional<std::string> tab_id;
  std::string selector;
  std::vector<std::string> attributes;
  std::uint64_t limit = 20;
};

struct BrowserDownloadRequest {
  std::optional<std::string> tab_id, trigger_ref, trigger_selector, trigger_text, url, target_path, target_dir,
      filename;
  std::optional<std::uint64_t> timeout_ms;
};

struct BrowserScreenshotResult {
  std::optional<std::string> tab_id;
  std::optional<std::string> proxy_label;
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::string format;
  std::string url;
  std::string title;
  std::optional<std::uint64_t> text_length;
  std::optional<bool> is_blank;
  std::optional<nlohmann::json> auth_state;
};

struct BrowserCloseResult {
  bool closed = true;
  std::string session_id;
  std::optional<std::string> tab_id;
  std::string driver;
  std::optional<std::string> connection_id;
};

struct BrowserQueryMatch {
  double x = 0, y = 0, width = 0, height = 0;
  std::vector<std::pair<std::string, std::string>> attributes;  // ordered by name
  std::string tag;
  std::string text;
};

struct BrowserQueryResult {
  std::vector<BrowserQueryMatch> matches;
  std::uint64_t total = 0;
  bool truncated = false;
  std::optional<std::string> tab_id;
  std::string driver;
  std::optional<std::string> connection_id;
};

struct BrowserDownloadResult {
  std::string final_path;
  std::optional<std::string> tab_id;
  std::string driver;
  std::optional<std::string> connection_id;
  std::optional<std::uint64_t> download_id;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> url;
  bool saved_in_workspace = false;
};

// The matches, total and truncated flag of a query answer ("matches", "total", "truncated"),
// keeping only whitelisted attributes with text values.
BrowserQueryResult query_result_from_answer(const nlohmann::json& answer);

using Snapshot = BrowserPageSnapshot;
using Json = nlohmann::json;

class BrowserDriver {
 public:
  virtual ~BrowserDriver() = default;

  // 1-10
  virtual rt::Task<Snapshot> open(std::string session_id, std::optional<std::string> url) = 0;
  virtual rt::Task<Snapshot> goto_url(std::string session_id, std::string url) = 0;
  virtual rt::Task<Snapshot> click(std::string session_id, ClickTarget target) = 0;
  virtual rt::Task<Snapshot> type_text(std::string session_id, std::optional<std::string> selector,
                                       std::string text) = 0;
  virtual rt::Task<Snapshot> press(std::string session_id, BrowserKey key) = 0;
  virtual rt::Task<Snapshot> scroll(std::string session_id, double delta_y) = 0;
  virtual rt::Task<BrowserScreenshotResult> screenshot(std::string session_id, bool jpeg,
                                                       std::optional<std::uint8_t> quality) = 0;
  virtual rt::Task<BrowserCloseResult> close(std::string session_id) = 0;
  virtual rt::Task<std::vector<Snapshot>> list_tabs() = 0;
  virtual rt::Task<std::optional<Snapshot>> status(std::optional<std::string> session_id) = 0;
  // 11-21
  virtual rt::Task<Snapshot> open_in(std::string session_id, BrowserOpenRequest request);
  virtual rt::Task<Snapshot> goto_in(std::string session_id, std::string url, BrowserNavigationOptions options);
  virtual rt::Task<Json> read_in(std::string session_id, BrowserReadRequest request);
  virtual rt::Task<Snapshot> click_in(std::string session_id, std::optional<std::string> tab_id, ClickTarget target);
  virtual rt::Task<Snapshot> type_in(std::string session_id, BrowserTypeRequest request);
  virtual rt::Task<Snapshot> press_in(std::string session_id, BrowserKey key, std::optional<std::string> tab_id);
  virtual rt::Task<Snapshot> scroll_by(std::string session_id, double delta_x, double delta_y);
  virtual rt::Task<Snapshot> scroll_in(std::string session_id, double delta_x, double delta_y,
                                       std::optional<std::string> tab_id);
  virtual rt::Task<BrowserScreenshotResult> screenshot_in(std::string session_id, std::optional<std::string> tab_id,
                                                          bool jpeg, std::optional<std::uint8_t> quality);
  virtual rt::Task<BrowserCloseResult> close_in(std::string session_id, std::optional<std::string> tab_id);
  virtual rt::Task<Json> tabs_in(std::string session_id, TabsAction action, std::optional<std::string> tab_id);
  // 22-35
  virtual rt::Task<Snapshot> open_for(BrowserCallContext ctx, BrowserOpenRequest request);
  virtual rt::Task<Snapshot> goto_for(BrowserCallContext ctx, std::string url, BrowserNavigationOptions options);
  virtual rt::Task<Json> read_for(BrowserCallContext ctx, BrowserReadRequest request);
  virtual rt::Task<Snapshot> click_for(BrowserCallContext ctx, ClickTarget target);
  virtual rt::Task<Snapshot> click_with_wait_for(BrowserCallContext ctx, ClickTarget target, ClickOptions options) = 0;
  virtual rt::Task<Snapshot> type_for(BrowserCallContext ctx, BrowserTypeRequest request);
  virtual rt::Task<Snapshot> press_for(BrowserCallContext ctx, BrowserKey key);
  virtual rt::Task<Snapshot> upload(BrowserCallContext ctx, BrowserUploadRequest request) = 0;
  virtual rt::Task<BrowserQueryResult> query(BrowserCallContext ctx, BrowserQueryRequest request) = 0;
  virtual rt::Task<BrowserDownloadResult> download(BrowserCallContext ctx, BrowserDownloadRequest request) = 0;
  virtual rt::Task<Snapshot> scroll_for(BrowserCallContext ctx, double delta_x, double delta_y);
  virtual rt::Task<BrowserScreenshotResult> screenshot_for(BrowserCallContext ctx, bool jpeg,
                                                           std::optional<std::uint8_t> quality);
  virtual rt::Task<BrowserCloseResult> close_for(BrowserCallContext ctx);
  virtual rt::Task<Json> tabs_for(BrowserCallContext ctx, TabsAction action);
};

// "[UNSUPPORTED] browser.tabs action '<action>' requires driver=relay"
std::string tabs_action_requires_relay(TabsAction action);

}  // namespace vq::browser
