#include "biz/browser/relay_runtime.hpp"

#include "client/electron_browser/electron_bridge.hpp"
#include "common/util/os_error.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/base64.hpp"
#include "common/util/digest.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/browser/browser_event_port.hpp"
#include "domain/browser/url_policy.hpp"
#include "domain/fs/layout.hpp"
#include "domain/tool/approval_gate.hpp"
#include "infra/browser_relay/relay_broker.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace vq::browser {

namespace fs = std::filesystem;
using nlohmann::json;
using relay::LeaseUpdate;
using relay::RelayTabLease;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "velquined_biz::browser";
constexpr auto kAttachLimit = 20s;
constexpr auto kDetachLimit = 10s;
constexpr auto kListLimit = 15s;
constexpr auto kPageLimit = 30s;
constexpr auto kNavigateLimit = 45s;

std::string tab_text(std::uint64_t tab_id) { return std::to_string(tab_id); }

std::string not_attached_message(std::uint64_t tab_id, const std::string& connection_id) {
  const std::string t = tab_text(tab_id);
  return "[TAB_NOT_ATTACHED] relay tab " + t + " on browser " + connection_id +
         " is not attached to this session; call browser.tabs(action='attach', driver='relay', tabId='" + t +
         "') or browser.open(driver='relay', tabId='" + t + "') first";
}

std::string conflict_message(std::uint64_t tab_id, const std::string& connection_id) {
  return "[DEBUGGER_CONFLICT] relay tab " + tab_text(tab_id) + " on browser " + connection_id +
         " is leased by another session";
}

std::optional<std::int64_t> json_integer(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_number_integer()) return std::nullopt;
  return object.at(key).get<std::int64_t>();
}

std::optional<std::string> non_empty_string(const json& object, const char* key) {
  auto v = json_string(object, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

void check_page_result(const json& answer) {
  if (auto error = relay_navigation_error(answer)) throw Error(*error);
}

std::chrono::milliseconds ms(std::uint64_t value) {
  const std::uint64_t capped = std::min<std::uint64_t>(value, 1ull << 40);
  return std::chrono::milliseconds(static_cast<std::int64_t>(capped));
}

std::uint32_t env_dimension(const char* name, std::uint32_t fallback, std::uint32_t low, std::uint32_t high) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  // An unsigned 32-bit decimal number, one leading "+" allowed; anything else, an overflow
  // included, is not a number and gives the default.
  std::string_view text = trim(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return fallback;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, low, high));
}

}  // namespace

std::uint32_t browser_viewport_width() { return env_dimension("VELQUINE_BROWSER_WIDTH", 1280, 320, 3840); }
std::uint32_t browser_viewport_height() { return env_dimension("VELQUINE_BROWSER_HEIGHT", 720, 240, 2160); }

std::string relay_session_folder_name(const std::string& session_id) {
  // Character by character: a letter or digit of any script stays ("会话"), anything else is one "_".
  std::string out;
  for (std::size_t i = 0; i < session_id.size();) {
    const Utf8Step step = decode_utf8_at(session_id, i);
    i += step.length;
    const char32_t c = step.scalar;
    if (step.valid && (is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_')) {
      append_utf8(out, c);
    } else {
      out += '_';
    }
  }
  return out.empty() ? "default" : out;
}

std::string relay_attach_prompt(const std::string& browser_name, const std::optional<std::uint64_t>& tab_id,
                                const std::string& shown_url, const std::string& title) {
  if (tab_id) {
    const std::string suffix = " [browser=" + browser_name + ", tabId=" + tab_text(*tab_id) + "]";
    if (!shown_url.empty() && !title.empty())
      return "允许 AI 附着并操作用户浏览器标签页「" + title + "」(" + shown_url + ")" + suffix;
    if (!shown_url.empty()) return "允许 AI 附着并操作用户浏览器标签页 " + shown_url + suffix;
    return "允许 AI 附着并操作用户浏览器标签页" + suffix;
  }
  if (!shown_url.empty()) return "允许 AI 在用户浏览器（" + browser_name + "）中打开并附着新标签页 " + shown_url;
  return "允许 AI 在用户浏览器（" + browser_name + "）中新建并附着标签页";
}

RelayBrowserRuntime::RelayBrowserRuntime(std::shared_ptr<BrowserDriver> builtin,
                                         std::shared_ptr<relay::RelayBroker> broker, fs::path data_dir,
                                         std::uint32_t width, std::uint32_t height)
    : builtin_(std::move(builtin)),
      broker_(std::move(broker)),
      data_dir_(std::move(data_dir)),
      width_(width),
      height_(height) {}

std::string RelayBrowserRuntime::relay_name(const std::string& connection_id) const {
  return broker_->browser_name(connection_id).value_or("Chrome");
}

// ---- routing ----

bool RelayBrowserRuntime::session_has_relay_tab(const std::string& session_id) const {
  return broker_->latest_lease(session_id, std::nullopt).has_value() ||
         broker_->latest_detached_lease(session_id, std::nullopt).has_value();
}

void RelayBrowserRuntime::remember_session_driver(const std::string& session_id, bool relay) {
  std::lock_guard lock(memory_mutex_);
  memory_[session_id] = relay;
}

std::optional<bool> RelayBrowserRuntime::remembered_driver(const std::string& session_id) const {
  std::lock_guard lock(memory_mutex_);
  const auto it = memory_.find(session_id);
  if (it == memory_.end()) return std::nullopt;
  return it->second;
}

void RelayBrowserRuntime::forget_memory_if_no_tab(const std::string& session_id) {
  if (session_has_relay_tab(session_id)) return;
  std::lock_guard lock(memory_mutex_);
  memory_.erase(session_id);
}

RouteTarget RelayBrowserRuntime::route(const BrowserCallContext& ctx, bool open,
                                       std::optional<TabsAction> action) const {
  const bool attach_or_detach = action && (*action == TabsAction::attach || *action == TabsAction::detach);
  const bool has_connection = ctx.connection_id && !trim(*ctx.connection_id).empty();
  if (ctx.driver == DriverMode::builtin) {
    if (has_connection)
      throw Error("[INVALID_ARGUMENT] connectionId is only supported with driver=relay or driver=auto");
    if (attach_or_detach) throw Error(tabs_action_requires_relay(*action));
    return RouteTarget::builtin;
  }
  if (ctx.driver == DriverMode::relay) return RouteTarget::relay;
  if (ctx.driver == DriverMode::autodetect) {
    if (attach_or_detach || has_connection) return RouteTarget::relay;
    if (session_has_relay_tab(ctx.session_id)) return RouteTarget::relay;
    if (broker_->connection_ids().empty()) return RouteTarget::builtin;
    return RouteTarget::relay;
  }
  if (!attach_or_detach && !has_connection) {
    std::optional<std::uint64_t> tab;
    try {
      tab = parse_relay_tab_id(ctx.tab_id);
    } catch (const Error&) {
    }
    if (tab) {
      for (const RelayTabLease& lease : broker_->list_leases())
        if (lease.session_id == ctx.session_id && lease.tab_id == *tab) return RouteTarget::relay;
      for (const std::string& connection_id : broker_->connection_ids()) {
        auto detached = broker_->detached_lease(connection_id, *tab);
        if (detached && detached->session_id == ctx.session_id) return RouteTarget::relay;
      }
    }
  }
  if (!open && remembered_driver(ctx.session_id) == true && session_has_relay_tab(ctx.session_id))
    return RouteTarget::relay;
  return RouteTarget::builtin;
}

// ---- session tabs ----

rt::Task<RelayTabInfo> RelayBrowserRuntime::find_tab_info(std::string connection_id, std::uint64_t tab_id) {
  const json answer = co_await broker_->request(connection_id, "tabs.list", json::object(), kListLimit);
  RelayTabInfo info;
  if (!answer.is_object() || !answer.contains("tabs") || !answer.at("tabs").is_array()) co_return info;
  for (const auto& tab : answer.at("tabs")) {
    if (json_unsigned(tab, "tabId") != tab_id) continue;
    info.url = json_string(tab, "url").value_or("");
    info.title = json_string(tab, "title").value_or("");
    info.active = json_bool(tab, "active").value_or(false);
    co_return info;
  }
  throw Error("[TAB_NOT_FOUND] tab " + tab_text(tab_id) + " was not found in relay browser " + connection_id);
}

rt::Task<RelayTabRef> RelayBrowserRuntime::resolve_session_tab(BrowserCallContext ctx,
                                                               std::optional<std::string> explicit_tab) {
  const auto tab = parse_relay_tab_id(explicit_tab ? explicit_tab : ctx.tab_id);
  if (!tab) {
    if (auto lease = broker_->latest_lease(ctx.session_id, ctx.connection_id)) {
      broker_->update_lease(lease->connection_id, lease->tab_id, std::nullopt, std::nullopt, LeaseUpdate::details);
      co_return RelayTabRef{lease->connection_id, lease->tab_id};
    }
    if (auto detached = broker_->latest_detached_lease(ctx.session_id, ctx.connection_id))
      co_return co_await reattach_suspended_tab(std::move(ctx), detached->connection_id, detached->tab_id);
    throw Error(
        "[TAB_NOT_ATTACHED] this session has no attached relay tab; call browser.tabs(action='list', driver='relay') "
        "then "
        "browser.tabs(action='attach', ...) or browser.open(driver='relay', ...)");
  }
  const std::string connection_id = broker_->connection_for_session(ctx.connection_id, ctx.session_id, *tab);
  if (auto lease = broker_->lease(connection_id, *tab)) {
    if (lease->session_id != ctx.session_id) throw Error(conflict_message(*tab, connection_id));
    broker_->update_lease(connection_id, *tab, std::nullopt, std::nullopt, LeaseUpdate::details);
    co_return RelayTabRef{connection_id, *tab};
  }
  if (auto detached = broker_->detached_lease(connection_id, *tab); detached && detached->session_id == ctx.session_id)
    co_return co_await reattach_suspended_tab(std::move(ctx), connection_id, *tab);
  if (auto listed = broker_->entry_tab(connection_id, *tab)) {
    std::string url = listed->url;
    std::string title = listed->title;
    if (url.empty()) {
      const RelayTabInfo info = co_await find_tab_info(connection_id, *tab);
      url = info.url;
      title = info.title;
    }
    validate_relay_navigation_url(url);
    const std::int64_t now = unix_ms();
    broker_->record_lease(RelayTabLease{ctx.session_id, ctx.approval_session_id, connection_id, *tab, url, title,
                                        relay_name(connection_id), now, now});
    log::info(kLogTarget, "reclaimed unleased attached relay tab",
              {{"session_id", ctx.session_id}, {"connection_id", connection_id}, {"tab_id", *tab}});
    co_return RelayTabRef{connection_id, *tab};
  }
  throw Error(not_attached_message(*tab, connection_id));
}

rt::Task<RelayTabRef> RelayBrowserRuntime::reattach_suspended_tab(BrowserCallContext ctx, std::string connection_id,
                                                                  std::uint64_t tab_id) {
  RelayTabInfo info;
  try {
    info = co_await find_tab_info(connection_id, tab_id);
  } catch (const Error& e) {
    if (std::string_view(e.what()).starts_with("[TAB_NOT_FOUND]")) broker_->clear_detached_lease(connection_id, tab_id);
    throw;
  }
  try {
    validate_relay_navigation_url(info.url);
  } catch (const Error&) {
    broker_->clear_detached_lease(connection_id, tab_id);
    throw;
  }
  if (auto lease = broker_->lease(connection_id, tab_id)) {
    if (lease->session_id != ctx.session_id) throw Error(conflict_message(tab_id, connection_id));
    broker_->update_lease(connection_id, tab_id, std::nullopt, std::nullopt, LeaseUpdate::details);
    co_return RelayTabRef{connection_id, tab_id};
  }
  auto detached = broker_->detached_lease(connection_id, tab_id);
  if (!detached || detached->session_id != ctx.session_id) throw Error(not_attached_message(tab_id, connection_id));
  json answer;
  try {
    json params{{"tabId", tab_id}};
    answer = co_await broker_->request(connection_id, "tabs.attach", std::move(params), kAttachLimit);
  } catch (const Error& e) {
    if (std::string_view(e.what()).starts_with("[TAB_NOT_FOUND]")) broker_->clear_detached_lease(connection_id, tab_id);
    throw;
  }
  const std::string url = non_empty_string(answer, "url").value_or(info.url);
  const std::string title = non_empty_string(answer, "title").value_or(info.title);
  const bool active = json_bool(answer, "active").value_or(info.active);
  const auto window_id = json_integer(answer, "windowId");
  std::optional<std::string> refusal;
  try {
    validate_relay_navigation_url(url);
  } catch (const Error& e) {
    refusal = e.what();
  }
  if (refusal) {
    try {
      json params{{"tabId", tab_id}};
      co_await broker_->request(connection_id, "tabs.detach", std::move(params), kDetachLimit);
    } catch (const std::exception&) {
    }
    throw Error(*refusal);
  }
  broker_->upsert_connection_tab(connection_id, tab_id, window_id, url, title, active);
  const std::int64_t now = unix_ms();
  broker_->record_lease(RelayTabLease{ctx.session_id, ctx.approval_session_id, connection_id, tab_id, url, title,
                                      relay_name(connection_id), now, now});
  log::info(kLogTarget, "transparently re-attached idle-suspended relay tab",
            {{"session_id", ctx.session_id}, {"connection_id", connection_id}, {"tab_id", tab_id}});
  co_return RelayTabRef{connection_id, tab_id};
}

rt::Task<Snapshot> RelayBrowserRuntime::read_page_snapshot(BrowserCallContext ctx, std::string connection_id,
                                                           std::uint64_t tab_id, std::optional<Json> action_result) {
  json params{{"tabId", tab_id}, {"includeElements", true}, {"maxChars", 6000}};
  const json read = co_await broker_->request(connection_id, "page.read", std::move(params), kPageLimit);
  check_page_result(read);
  const json action = action_result.value_or(json());
  Snapshot s;
  s.session_id = ctx.session_id;
  s.url = redact_url_credentials(json_string(read, "url").value_or(json_string(action, "url").value_or("")));
  s.title = json_string(read, "title").value_or(json_string(action, "title").value_or(""));
  const json viewport = read.is_object() && read.contains("viewport") ? read.at("viewport") : json();
  auto dim = [&](const char* key, std::uint32_t fallback) {
    const auto v = json_unsigned(viewport, key);
    return v && *v <= 0xffffffffu ? static_cast<std::uint32_t>(*v) : fallback;
  };
  s.viewport = {dim("width", width_), dim("height", height_)};
  s.tab_id = tab_text(tab_id);
  s.updated_at_unix_ms = unix_ms();
  if (auto requested = json_string(action, "requestedUrl")) s.requested_url = redact_url_credentials(*requested);
  s.redirected = json_bool(action, "redirected");
  if (action.is_object() && action.contains("redirectChain"))
    s.redirect_chain = redacted_text_list(action.at("redirectChain"));
  s.ready_state = json_string(read, "readyState");
  if (!s.ready_state) s.ready_state = json_string(action, "readyState");
  auto value = [&](const char* key) -> std::optional<json> {
    if (!read.is_object() || !read.contains(key) || read.at(key).is_null()) return std::nullopt;
    return read.at(key);
  };
  s.auth_state = value("authState");
  s.text_preview = json_string(read, "textPreview");
  s.text_length = json_unsigned(read, "textLength");
  s.is_blank = json_bool(read, "isBlank");
  s.scroll = value("scroll");
  if (read.is_object() && read.contains("elements") && read.at("elements").is_array())
    for (const auto& e : read.at("elements")) s.elements.push_back(e);
  s.cursor = value("cursor");
  s.driver = "relay";
  s.connection_id = connection_id;
  s.browser_name = relay_name(connection_id);
  s.passkey_supported = true;
  s.frame_seq = 0;
  broker_->update_lease(connection_id, tab_id, s.url, s.title, LeaseUpdate::details);
  co_return s;
}

// ---- attach and approval ----

rt::Task<void> RelayBrowserRuntime::request_attach_approval(AttachApproval a) {
  if (!a.url.empty()) validate_relay_navigation_url(a.url);
  if (!a.ctx.approvals)
    throw Error("[APPROVAL_REQUIRED] tool approval gate is required before attaching to a user browser tab");
  const std::string browser_name = relay_name(a.connection_id);
  const std::string shown_url = redact_url_credentials(a.url);
  const std::string tab_label = a.tab_id ? tab_text(*a.tab_id) : "new";
  json args{{"driver", "relay"},           {"action", a.action}, {"connectionId", a.connection_id},
            {"browserName", browser_name}, {"url", shown_url},   {"title", a.title}};
  if (a.tab_id) args["tabId"] = tab_text(*a.tab_id);
  std::string args_text;
  try {
    args_text = args.dump();
  } catch (const std::exception&) {
    args_text = "{}";
  }
  ApprovalRequest request;
  request.call_id = !a.ctx.tool_call_id.empty()
                        ? a.ctx.tool_call_id
                        : "relay_" + a.action + "_" + tab_label + "_" + std::to_string(unix_ms());
  request.session_id = !a.ctx.approval_session_id.empty() ? a.ctx.approval_session_id : a.ctx.session_id;
  request.turn_id = a.ctx.turn_id;
  request.tool_name = a.tool_id;
  request.arguments_json = args_text;
  request.result_text = sha256_hex(args_text);
  request.reason = relay_attach_prompt(browser_name, a.tab_id, shown_url, a.title);
  std::shared_ptr<const ToolApprovalGate> gate = a.ctx.approvals;
  const ApprovalOutcome outcome = co_await gate->review(std::move(request));
  if (outcome != ApprovalOutcome::approved)
    throw Error("[APPROVAL_DENIED] user denied attaching relay browser tab (" + tab_label + ") on " + browser_name);
}

rt::Task<RelayAttachedTab> RelayBrowserRuntime::attach_tab(BrowserCallContext ctx, std::string tool_id,
                                                           std::string connection_id, std::uint64_t tab_id) {
  if (auto lease = broker_->lease(connection_id, tab_id)) {
    if (lease->session_id != ctx.session_id) throw Error(conflict_message(tab_id, connection_id));
    const auto listed = broker_->entry_tab(connection_id, tab_id);
    co_return RelayAttachedTab{
        connection_id,           tab_id, lease->url, lease->title, listed ? listed->window_id : std::nullopt,
        listed && listed->active};
  }
  const RelayTabInfo info = co_await find_tab_info(connection_id, tab_id);
  if (!info.url.empty()) validate_relay_navigation_url(info.url);
  AttachApproval approval{ctx, tool_id, "attach", connection_id, tab_id, info.url, info.title};
  co_await request_attach_approval(std::move(approval));
  if (auto lease = broker_->lease(connection_id, tab_id); lease && lease->session_id != ctx.session_id)
    throw Error("[DEBUGGER_CONFLICT] relay tab " + tab_text(tab_id) + " on browser " + connection_id +
                " was claimed by another session while waiting for approval");
  json params{{"tabId", tab_id}};
  const json answer = co_await broker_->request(connection_id, "tabs.attach", std::move(params), kAttachLimit);
  RelayAttachedTab out{connection_id,
                       tab_id,
                       non_empty_string(answer, "url").value_or(info.url),
                       non_empty_string(answer, "title").value_or(info.title),
                       json_integer(answer, "windowId"),
                       json_bool(answer, "active").value_or(info.active)};
  if (!out.url.empty()) {
    std::optional<std::string> refusal;
    try {
      validate_relay_navigation_url(out.url);
    } catch (const Error& e) {
      refusal = e.what();
    }
    if (refusal) {
      try {
        json detach{{"tabId", tab_id}};
        co_await broker_->request(connection_id, "tabs.detach", std::move(detach), kDetachLimit);
      } catch (const std::exception&) {
      }
      throw Error(*refusal);
    }
  }
  broker_->upsert_connection_tab(connection_id, tab_id, out.window_id, out.url, out.title, out.active);
  const std::int64_t now = unix_ms();
  broker_->record_lease(RelayTabLease{ctx.session_id, ctx.approval_session_id, connection_id, tab_id, out.url,
                                      out.title, relay_name(connection_id), now, now});
  co_return out;
}

// ---- tab operations ----

namespace {

json goto_params(std::uint64_t tab_id, const std::string& url, const std::optional<std::string>& wait_until,
                 const std::optional<std::string>& wait_for_selector) {
  json params{{"tabId", tab_id}, {"url", url}};
  if (wait_until) params["waitUntil"] = *wait_until;
  if (wait_for_selector) params["waitForSelector"] = *wait_for_selector;
  return params;
}

}  // namespace

rt::Task<Snapshot> RelayBrowserRuntime::open_relay_tab(BrowserCallContext ctx, BrowserOpenRequest request) {
  std::optional<std::string> url;
  if (request.url && !trim(*request.url).empty()) url = validate_relay_navigation_url(*request.url);
  const auto tab = parse_relay_tab_id(request.tab_id ? request.tab_id : ctx.tab_id);
  auto navigate = [&](std::string connection_id, std::uint64_t tab_id) -> rt::Task<Snapshot> {
    if (!url) co_return co_await read_page_snapshot(ctx, connection_id, tab_id, std::nullopt);
    json params = goto_params(tab_id, *url, request.wait_until, request.wait_for_selector);
    const json answer = co_await broker_->request(connection_id, "page.goto", std::move(params), kNavigateLimit);
    check_page_result(answer);
    co_return co_await read_page_snapshot(ctx, connection_id, tab_id, answer);
  };
  if (tab) {
    const std::string connection_id = broker_->connection_for_session(ctx.connection_id, ctx.session_id, *tab);
    co_await attach_tab(ctx, std::string(kBrowserOpenToolId), connection_id, *tab);
    co_return co_await navigate(connection_id, *tab);
  }
  const std::string connection_id = broker_->resolve_connection(ctx.connection_id);
  const bool new_tab = request.new_tab || ctx.new_tab;
  if (!new_tab) {
    if (auto lease = broker_->latest_lease(ctx.session_id, connection_id))
      co_return co_await navigate(connection_id, lease->tab_id);
  }
  const std::string target = url.value_or("about:blank");
  AttachApproval approval{ctx, std::string(kBrowserOpenToolId), "open_attach", connection_id, std::nullopt, target, ""};
  co_await request_attach_approval(std::move(approval));
  json params{{"url", target}, {"active", true}, {"attach", true}};
  if (request.wait_until) params["waitUntil"] = *request.wait_until;
  if (request.wait_for_selector) params["waitForSelector"] = *request.wait_for_selector;
  const json answer = co_await broker_->request(connection_id, "tabs.open", std::move(params), kNavigateLimit);
  const auto opened = json_unsigned(answer, "tabId");
  if (!opened || *opened == 0) throw Error("[INTERNAL_ERROR] relay tabs.open returned invalid tabId");
  const std::string opened_url = json_string(answer, "url").value_or(target);
  std::optional<std::string> refusal;
  try {
    validate_relay_navigation_url(opened_url);
  } catch (const Error& e) {
    refusal = e.what();
  }
  if (refusal) {
    try {
      json detach{{"tabId", *opened}};
      co_await broker_->request(connection_id, "tabs.detach", std::move(detach), kDetachLimit);
    } catch (const std::exception&) {
    }
    throw Error(*refusal);
  }
  const std::string title = json_string(answer, "title").value_or("");
  const bool active = json_bool(answer, "active").value_or(true);
  broker_->upsert_connection_tab(connection_id, *opened, json_integer(answer, "windowId"), opened_url, title, active);
  const std::int64_t now = unix_ms();
  broker_->record_lease(RelayTabLease{ctx.session_id, ctx.approval_session_id, connection_id, *opened, opened_url,
                                      title, relay_name(connection_id), now, now});
  co_return co_await read_page_snapshot(ctx, connection_id, *opened, answer);
}

rt::Task<Json> RelayBrowserRuntime::relay_tabs_action(BrowserCallContext ctx, TabsAction action) {
  switch (action) {
    case TabsAction::list: {
      std::vector<std::string> connections;
      if (ctx.connection_id && !trim(*ctx.connection_id).empty()) {
        const std::string id(trim(*ctx.connection_id));
        if (!broker_->is_connected(id))
          throw Error("[BROWSER_UNAVAILABLE] relay browser '" + id + "' is not connected");
        connections.push_back(id);
      } else {
        connections = broker_->connection_ids();
        if (connections.empty()) throw Error("[BROWSER_UNAVAILABLE] no external browser connected to velquine Relay");
      }
      json conn_list = json::array();
      json tab_list = json::array();
      std::optional<std::string> last_error;
      bool any = false;
      for (const std::string& id : connections) {
        json answer;
        try {
          answer = co_await broker_->request(id, "tabs.list", json::object(), kListLimit);
        } catch (const Error& e) {
          last_error = e.what();
          continue;
        }
        any = true;
        const std::string name = non_empty_string(answer, "browserName").value_or(relay_name(id));
        const std::string kind = broker_->connection_kind(id).value_or("unknown");
        std::size_t count = 0;
        if (answer.is_object() && answer.contains("tabs") && answer.at("tabs").is_array()) {
          for (const auto& tab : answer.at("tabs")) {
            const std::string url = json_string(tab, "url").value_or("");
            if (classify_protected_url(url)) continue;
            const auto tab_id = json_unsigned(tab, "tabId");
            if (!tab_id) continue;
            const auto lease = broker_->lease(id, *tab_id);
            json entry{{"tabId", tab_text(*tab_id)},
                       {"tabIdNumber", *tab_id},
                       {"connectionId", id},
                       {"browserId", id},
                       {"browserName", name},
                       {"browserKind", kind},
                       {"driver", "relay"},
                       {"passkeySupported", true},
                       {"windowId", tab.is_object() && tab.contains("windowId") ? tab.at("windowId") : json(nullptr)},
                       {"url", redact_url_credentials(url)},
                       {"title", json_string(tab, "title").value_or("")},
                       {"active", json_bool(tab, "active").value_or(false)},
                       {"pinned", json_bool(tab, "pinned").value_or(false)},
                       {"incognito", json_bool(tab, "incognito").value_or(false)},
                       {"attached", json_bool(tab, "attached").value_or(false) || lease.has_value()},
                       {"leased", lease.has_value()},
                       {"leasedByCurrentSession", lease && lease->session_id == ctx.session_id}};
            tab_list.push_back(std::move(entry));
            ++count;
          }
        }
        conn_list.push_back(json{{"connectionId", id},
                                 {"browserId", id},
                                 {"browserName", name},
                                 {"browserKind", kind},
                                 {"passkeySupported", true},
                                 {"tabCount", count}});
      }
      if (!any && last_error) throw Error(*last_error);
      co_return json{{"driver", "relay"}, {"connections", conn_list}, {"tabs", tab_list}};
    }
    case TabsAction::activate: {
      if (!ctx.tab_id || trim(*ctx.tab_id).empty())
        throw Error("[INVALID_ARGUMENT] browser.tabs(action='activate') requires tabId");
      const RelayTabRef ref = co_await resolve_session_tab(ctx, ctx.tab_id);
      json params{{"tabId", ref.tab_id}};
      const json answer = co_await broker_->request(ref.connection_id, "tabs.activate", std::move(params), kListLimit);
      broker_->update_lease(ref.connection_id, ref.tab_id, json_string(answer, "url"), json_string(answer, "title"),
                            LeaseUpdate::make_only_active);
      json out{
          {"driver", "relay"}, {"connectionId", ref.connection_id}, {"tabId", tab_text(ref.tab_id)}, {"active", true}};
      if (answer.is_object() && answer.contains("windowId")) out["windowId"] = answer.at("windowId");
      out["url"] = redact_url_credentials(json_string(answer, "url").value_or(""));
      out["title"] = json_string(answer, "title").value_or("");
      co_return out;
    }
    case TabsAction::attach: {
      const auto tab = parse_relay_tab_id(ctx.tab_id);
      if (!tab) throw Error("[INVALID_ARGUMENT] browser.tabs(action='attach', driver='relay') requires tabId");
      const std::string connection_id = broker_->connection_for_session(ctx.connection_id, ctx.session_id, *tab);
      const RelayAttachedTab attached = co_await attach_tab(ctx, std::string(kBrowserTabsToolId), connection_id, *tab);
      co_return json{{"driver", "relay"},
                     {"connectionId", connection_id},
                     {"browserName", relay_name(connection_id)},
                     {"passkeySupported", true},
                     {"tabId", tab_text(*tab)},
                     {"tabIdNumber", *tab},
                     {"url", redact_url_credentials(attached.url)},
                     {"title", attached.title},
                     {"active", attached.active},
                     {"attached", true}};
    }
    case TabsAction::detach: {
      const auto tab = parse_relay_tab_id(ctx.tab_id);
      if (!tab) {
        const std::uint64_t count = co_await detach_relay_tabs(std::nullopt, ctx.session_id, false, ctx.connection_id);
        co_return json{{"driver", "relay"}, {"detached", count > 0}, {"detachedCount", count}};
      }
      const std::string connection_id = broker_->connection_for_session(ctx.connection_id, ctx.session_id, *tab);
      const std::uint64_t count = co_await detach_relay_tabs(tab, std::nullopt, false, connection_id);
      co_return json{{"driver", "relay"},
                     {"detached", count > 0},
                     {"detachedCount", count},
                     {"connectionId", connection_id},
                     {"tabId", tab_text(*tab)}};
    }
    case TabsAction::close: {
      const BrowserCloseResult closed = co_await close_relay_tab(ctx, ctx.tab_id);
      co_return json{{"driver", "relay"},
                     {"connectionId", closed.connection_id.value_or("")},
                     {"tabId", closed.tab_id.value_or("")},
                     {"closed", closed.closed}};
    }
  }
  co_return json();
}

rt::Task<std::uint64_t> RelayBrowserRuntime::detach_relay_tabs(std::optional<std::uint64_t> tab_id,
                                                               std::optional<std::string> session_id, bool all,
                                                               std::optional<std::string> connection_id) {
  if (connection_id && trim(*connection_id).empty()) connection_id.reset();
  if (session_id && trim(*session_id).empty()) session_id.reset();
  std::uint64_t count = 0;
  if (all) {
    std::vector<std::string> targets =
        connection_id ? std::vector<std::string>{*connection_id} : broker_->connection_ids();
    for (const std::string& id : targets) {
      try {
        json params{{"all", true}};
        const json answer = co_await broker_->request(id, "tabs.detach", std::move(params), kListLimit);
        count += answer.is_object() && answer.contains("detachedTabIds") && answer.at("detachedTabIds").is_array()
                     ? answer.at("detachedTabIds").size()
                     : 1;
      } catch (const std::exception&) {
      }
      broker_->forget_connection_tabs(id);
    }
    co_return count;
  }
  if (session_id && !tab_id) {
    for (const RelayTabLease& lease : broker_->list_leases()) {
      if (lease.session_id != *session_id || (connection_id && lease.connection_id != *connection_id)) continue;
      try {
        json params{{"tabId", lease.tab_id}};
        co_await broker_->request(lease.connection_id, "tabs.detach", std::move(params), kListLimit);
      } catch (const std::exception&) {
      }
      broker_->forget_tab(lease.connection_id, lease.tab_id);
      ++count;
    }
    broker_->forget_session_detached(*session_id, connection_id);
    co_return count;
  }
  if (!tab_id) throw Error("[INVALID_ARGUMENT] tabId, sessionId or detachAll=true is required");
  const std::string id = broker_->connection_for_session(connection_id, session_id.value_or(""), *tab_id);
  json params{{"tabId", *tab_id}};
  co_await broker_->request(id, "tabs.detach", std::move(params), kListLimit);
  broker_->forget_tab(id, *tab_id);
  co_return 1;
}

rt::Task<BrowserCloseResult> RelayBrowserRuntime::close_relay_tab(BrowserCallContext ctx,
                                                                  std::optional<std::string> tab_id) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, tab_id ? tab_id : ctx.tab_id);
  json params{{"tabId", ref.tab_id}};
  const json answer = co_await broker_->request(ref.connection_id, "tabs.close", std::move(params), kListLimit);
  broker_->forget_tab(ref.connection_id, ref.tab_id);
  BrowserCloseResult out;
  out.closed = json_bool(answer, "closed") != false;
  out.session_id = ctx.session_id;
  out.tab_id = tab_text(ref.tab_id);
  out.driver = "relay";
  out.connection_id = ref.connection_id;
  co_return out;
}

// ---- page operations ----

rt::Task<Snapshot> RelayBrowserRuntime::relay_page_goto(BrowserCallContext ctx, std::string url,
                                                        BrowserNavigationOptions o) {
  const std::string target = validate_relay_navigation_url(url);
  RelayTabRef ref;
  const auto explicit_tab = parse_relay_tab_id(o.tab_id ? o.tab_id : ctx.tab_id);
  if (explicit_tab) {
    ref.connection_id = broker_->connection_for_session(ctx.connection_id, ctx.session_id, *explicit_tab);
    ref.tab_id = *explicit_tab;
    co_await attach_tab(ctx, std::string(kBrowserGotoToolId), ref.connection_id, ref.tab_id);
  } else {
    ref = co_await resolve_session_tab(ctx, std::nullopt);
  }
  json params = goto_params(ref.tab_id, target, o.wait_until, o.wait_for_selector);
  const json answer = co_await broker_->request(ref.connection_id, "page.goto", std::move(params), kNavigateLimit);
  check_page_result(answer);
  co_return co_await read_page_snapshot(ctx, ref.connection_id, ref.tab_id, answer);
}

rt::Task<Json> RelayBrowserRuntime::relay_page_read(BrowserCallContext ctx, BrowserReadRequest r) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, r.tab_id);
  json params{{"tabId", ref.tab_id}, {"includeElements", r.include_elements}, {"maxChars", r.max_chars}};
  if (r.selector) params["selector"] = *r.selector;
  if (r.query) params["query"] = *r.query;
  json answer = co_await broker_->request(ref.connection_id, "page.read", std::move(params), kPageLimit);
  check_page_result(answer);
  broker_->update_lease(ref.connection_id, ref.tab_id, json_string(answer, "url"), json_string(answer, "title"),
                        LeaseUpdate::details);
  if (!answer.is_object()) co_return answer;
  if (answer.contains("url") && answer.at("url").is_string())
    answer["url"] = redact_url_credentials(answer.at("url").get<std::string>());
  answer["sessionId"] = ctx.session_id;
  answer["tabId"] = tab_text(ref.tab_id);
  answer["driver"] = "relay";
  answer["connectionId"] = ref.connection_id;
  answer["browserName"] = relay_name(ref.connection_id);
  answer["passkeySupported"] = true;
  co_return answer;
}

namespace {

// Sends a page action, checks where the page ended up and reads it.
json click_params(std::uint64_t tab_id, const ClickTarget& target) {
  json params{{"tabId", tab_id}};
  switch (target.kind) {
    case ClickTarget::Kind::selector: params["selector"] = target.value; break;
    case ClickTarget::Kind::ref: params["ref"] = target.value; break;
    case ClickTarget::Kind::text:
      params["text"] = target.value;
      params["role"] = target.role ? json(*target.role) : json(nullptr);
      params["exact"] = target.exact;
      break;
    case ClickTarget::Kind::point:
      params["x"] = target.x;
      params["y"] = target.y;
      break;
  }
  return params;
}

}  // namespace

rt::Task<Snapshot> RelayBrowserRuntime::relay_page_click(BrowserCallContext ctx, ClickTarget target, ClickOptions o) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, std::nullopt);
  json params = click_params(ref.tab_id, target);
  if (o.hover) params["hover"] = true;
  if (o.wait_for_selector) params["waitForSelector"] = *o.wait_for_selector;
  if (o.wait_ms) params["waitMs"] = *o.wait_ms;
  const json answer = co_await broker_->request(ref.connection_id, "page.click", std::move(params), kPageLimit);
  check_page_result(answer);
  co_return co_await read_page_snapshot(ctx, ref.connection_id, ref.tab_id, answer);
}

rt::Task<Snapshot> RelayBrowserRuntime::relay_page_type(BrowserCallContext ctx, BrowserTypeRequest r) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, r.tab_id);
  json params{{"tabId", ref.tab_id}, {"text", r.text}, {"clear", r.clear}, {"submit", r.submit}};
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) params[key] = *v;
  };
  add("selector", r.selector);
  add("ref", r.ref);
  add("placeholder", r.placeholder);
  add("label", r.label);
  add("role", r.role);
  add("name", r.name);
  const json answer = co_await broker_->request(ref.connection_id, "page.type", std::move(params), kPageLimit);
  check_page_result(answer);
  co_return co_await read_page_snapshot(ctx, ref.connection_id, ref.tab_id, answer);
}

rt::Task<Snapshot> RelayBrowserRuntime::relay_page_press(BrowserCallContext ctx, BrowserKey key) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, std::nullopt);
  json params{{"tabId", ref.tab_id},
              {"key", key.key},
              {"code", key.code},
              {"windowsVirtualKeyCode", key.windows_virtual_key_code},
              {"modifiers", key.modifiers}};
  const json answer = co_await broker_->request(ref.connection_id, "page.press", std::move(params), kPageLimit);
  check_page_result(answer);
  co_return co_await read_page_snapshot(ctx, ref.connection_id, ref.tab_id, answer);
}

rt::Task<BrowserQueryResult> RelayBrowserRuntime::relay_page_query(BrowserCallContext ctx, BrowserQueryRequest r) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, r.tab_id);
  json params{{"tabId", ref.tab_id}, {"selector", r.selector}, {"limit", r.limit}};
  if (!r.attributes.empty()) params["attributes"] = r.attributes;
  const json answer = co_await broker_->request(ref.connection_id, "page.query", std::move(params), kPageLimit);
  BrowserQueryResult out = query_result_from_answer(answer);
  out.tab_id = tab_text(ref.tab_id);
  out.driver = "relay";
  out.connection_id = ref.connection_id;
  co_return out;
}

rt::Task<Snapshot> RelayBrowserRuntime::relay_page_scroll(BrowserCallContext ctx, double delta_x, double delta_y) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, std::nullopt);
  json params{{"tabId", ref.tab_id}, {"deltaX", delta_x}, {"deltaY", delta_y}};
  const json answer = co_await broker_->request(ref.connection_id, "page.scroll", std::move(params), kPageLimit);
  check_page_result(answer);
  co_return co_await read_page_snapshot(ctx, ref.connection_id, ref.tab_id, answer);
}

rt::Task<Snapshot> RelayBrowserRuntime::relay_page_upload(BrowserCallContext ctx, BrowserUploadRequest r) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, r.tab_id);
  json params{{"tabId", ref.tab_id}, {"files", r.files}};
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) params[key] = *v;
  };
  add("ref", r.ref);
  add("selector", r.selector);
  add("triggerRef", r.trigger_ref);
  add("triggerSelector", r.trigger_selector);
  add("triggerText", r.trigger_text);
  if (r.trigger_ref || r.trigger_selector || r.trigger_text || r.intercept_file_chooser) {
    broker_->require_capability(ref.connection_id, "page.upload.filechooser", relay::RelayVersion{0, 1, 3});
    params["interceptFileChooser"] = true;
  }
  std::chrono::milliseconds limit = kPageLimit;
  if (r.timeout_ms) {
    params["timeoutMs"] = *r.timeout_ms;
    limit = std::max<std::chrono::milliseconds>(ms(*r.timeout_ms + 5000), kPageLimit);
  }
  const json answer = co_await broker_->request(ref.connection_id, "page.upload", std::move(params), limit);
  check_page_result(answer);
  co_return co_await read_page_snapshot(ctx, ref.connection_id, ref.tab_id, answer);
}

rt::Task<BrowserDownloadResult> RelayBrowserRuntime::relay_page_download(BrowserCallContext ctx,
                                                                         BrowserDownloadRequest r) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, r.tab_id);
  json params{{"tabId", ref.tab_id}};
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) params[key] = *v;
  };
  add("triggerRef", r.trigger_ref);
  add("triggerSelector", r.trigger_selector);
  add("triggerText", r.trigger_text);
  add("url", r.url);
  std::chrono::milliseconds limit = 70s;
  if (r.timeout_ms) {
    params["timeoutMs"] = *r.timeout_ms;
    limit = ms(*r.timeout_ms + 10000);
  }
  const json answer = co_await broker_->request(ref.connection_id, "page.download", std::move(params), limit);
  const std::string final_path(trim(json_string(answer, "finalPath").value_or("")));
  if (final_path.empty()) throw Error("[BROWSER_ERROR] relay page.download returned empty finalPath");
  BrowserDownloadResult out;
  out.final_path = final_path;
  out.tab_id = tab_text(ref.tab_id);
  out.driver = "relay";
  out.connection_id = ref.connection_id;
  out.download_id = json_unsigned(answer, "downloadId");
  out.file_size = json_unsigned(answer, "fileSize");
  auto trimmed = [&](const char* key) -> std::optional<std::string> {
    const std::string v(trim(json_string(answer, key).value_or("")));
    if (v.empty()) return std::nullopt;
    return v;
  };
  out.filename = trimmed("filename");
  out.mime = trimmed("mime");
  if (auto url = json_string(answer, "url")) out.url = redact_url_credentials(*url);
  out.saved_in_workspace = false;
  co_return out;
}

rt::Task<BrowserScreenshotResult> RelayBrowserRuntime::relay_page_screenshot(BrowserCallContext ctx, bool jpeg,
                                                                             std::optional<std::uint8_t> quality) {
  const RelayTabRef ref = co_await resolve_session_tab(ctx, std::nullopt);
  const std::string requested = jpeg ? "jpeg" : "png";
  json params{{"tabId", ref.tab_id}, {"format", requested}, {"quality", quality ? *quality : 92}};
  const json answer = co_await broker_->request(ref.connection_id, "page.screenshot", std::move(params), kPageLimit);
  check_page_result(answer);
  const auto data = json_string(answer, "dataBase64");
  if (!data || data->empty()) throw Error("[BROWSER_ERROR] relay page.screenshot returned empty dataBase64");
  auto bytes = base64_decode(*data);
  if (!bytes) throw Error("[BROWSER_ERROR] decode relay screenshot base64: invalid Base64 text");
  const std::string format = json_string(answer, "format").value_or(requested);
  const fs::path dir =
      layout::browser_dir(data_dir_) / "sessions" / relay_session_folder_name(ctx.session_id) / "shots";
  const fs::path file = dir / (std::to_string(unix_ms()) + "-relay." + format);
  auto write = [dir, file, content = std::move(*bytes)] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("[BROWSER_ERROR] create shots dir: " + os_error_text(ec));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      fs::remove(file, ec);
      throw Error("[BROWSER_ERROR] write relay screenshot: cannot write " + file.string());
    }
    return content.size();
  };
  const std::size_t written = co_await rt::spawn_blocking(std::move(write));
  BrowserScreenshotResult out;
  out.path = file.string();
  out.format = format;
  out.bytes = written;
  out.width = static_cast<std::uint32_t>(json_unsigned(answer, "width").value_or(0));
  out.height = static_cast<std::uint32_t>(json_unsigned(answer, "height").value_or(0));
  out.url = redact_url_credentials(json_string(answer, "url").value_or(""));
  out.title = json_string(answer, "title").value_or("");
  out.text_length = json_unsigned(answer, "textLength");
  out.is_blank = json_bool(answer, "isBlank");
  out.tab_id = tab_text(ref.tab_id);
  out.auth_state = json{{"cookieExportBlocked", true}};
  co_return out;
}

// ---- the driver face ----

rt::Task<Snapshot> RelayBrowserRuntime::open(std::string session_id, std::optional<std::string> url) {
  BrowserOpenRequest request;
  request.url = std::move(url);
  co_return co_await open_for(default_call_context(std::move(session_id)), std::move(request));
}
rt::Task<Snapshot> RelayBrowserRuntime::goto_url(std::string session_id, std::string url) {
  co_return co_await goto_for(default_call_context(std::move(session_id)), std::move(url), {});
}
rt::Task<Snapshot> RelayBrowserRuntime::click(std::string session_id, ClickTarget target) {
  co_return co_await click_for(default_call_context(std::move(session_id)), std::move(target));
}
rt::Task<Snapshot> RelayBrowserRuntime::type_text(std::string session_id, std::optional<std::string> selector,
                                                  std::string text) {
  BrowserTypeRequest request;
  request.selector = std::move(selector);
  request.text = std::move(text);
  co_return co_await type_for(default_call_context(std::move(session_id)), std::move(request));
}
rt::Task<Snapshot> RelayBrowserRuntime::press(std::string session_id, BrowserKey key) {
  co_return co_await press_for(default_call_context(std::move(session_id)), std::move(key));
}
rt::Task<Snapshot> RelayBrowserRuntime::scroll(std::string session_id, double delta_y) {
  co_return co_await scroll_for(default_call_context(std::move(session_id)), 0, delta_y);
}
rt::Task<BrowserScreenshotResult> RelayBrowserRuntime::screenshot(std::string session_id, bool jpeg,
                                                                  std::optional<std::uint8_t> quality) {
  co_return co_await screenshot_for(default_call_context(std::move(session_id)), jpeg, quality);
}
rt::Task<BrowserCloseResult> RelayBrowserRuntime::close(std::string session_id) {
  co_return co_await close_for(default_call_context(std::move(session_id)));
}

namespace {

Snapshot snapshot_of_lease(const RelayTabLease& lease, std::uint32_t width, std::uint32_t height) {
  Snapshot s;
  s.session_id = lease.session_id;
  s.url = redact_url_credentials(lease.url);
  s.title = lease.title;
  s.viewport = {width, height};
  s.tab_id = tab_text(lease.tab_id);
  s.updated_at_unix_ms = lease.last_used_at;
  s.driver = "relay";
  s.connection_id = lease.connection_id;
  s.browser_name = lease.browser_name.empty() ? "Chrome" : lease.browser_name;
  s.passkey_supported = true;
  return s;
}

}  // namespace

rt::Task<std::vector<Snapshot>> RelayBrowserRuntime::list_tabs() {
  std::vector<Snapshot> out;
  for (const RelayTabLease& lease : broker_->list_leases()) out.push_back(snapshot_of_lease(lease, width_, height_));
  std::vector<Snapshot> builtin = co_await builtin_->list_tabs();
  for (auto& s : builtin) out.push_back(std::move(s));
  std::stable_sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
    if (a.updated_at_unix_ms.has_value() != b.updated_at_unix_ms.has_value()) return a.updated_at_unix_ms.has_value();
    return a.updated_at_unix_ms.value_or(0) > b.updated_at_unix_ms.value_or(0);
  });
  co_return out;
}

rt::Task<std::optional<Snapshot>> RelayBrowserRuntime::status(std::optional<std::string> session_id) {
  std::optional<Snapshot> relay_side;
  if (session_id) {
    if (auto lease = broker_->latest_lease(*session_id, std::nullopt))
      relay_side = snapshot_of_lease(*lease, width_, height_);
  } else {
    const auto leases = broker_->list_leases();
    if (!leases.empty()) relay_side = snapshot_of_lease(leases.front(), width_, height_);
  }
  std::optional<Snapshot> builtin = co_await builtin_->status(session_id);
  if (!relay_side) co_return builtin;
  if (!builtin) co_return relay_side;
  if (builtin->updated_at_unix_ms.value_or(0) > relay_side->updated_at_unix_ms.value_or(0)) co_return builtin;
  co_return relay_side;
}

rt::Task<Snapshot> RelayBrowserRuntime::open_for(BrowserCallContext ctx, BrowserOpenRequest request) {
  const RouteTarget target = route(ctx, true, std::nullopt);
  const std::string session_id = ctx.session_id;
  // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
  Snapshot s;
  if (target == RouteTarget::relay)
    s = co_await open_relay_tab(std::move(ctx), std::move(request));
  else
    s = co_await builtin_->open_for(std::move(ctx), std::move(request));
  remember_session_driver(session_id, target == RouteTarget::relay);
  co_return s;
}

rt::Task<Snapshot> RelayBrowserRuntime::goto_for(BrowserCallContext ctx, std::string url,
                                                 BrowserNavigationOptions options) {
  const RouteTarget target = route(ctx, false, std::nullopt);
  const std::string session_id = ctx.session_id;
  Snapshot s;
  if (target == RouteTarget::relay)
    s = co_await relay_page_goto(std::move(ctx), std::move(url), std::move(options));
  else
    s = co_await builtin_->goto_for(std::move(ctx), std::move(url), std::move(options));
  remember_session_driver(session_id, target == RouteTarget::relay);
  co_return s;
}

rt::Task<Json> RelayBrowserRuntime::read_for(BrowserCallContext ctx, BrowserReadRequest request) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_read(std::move(ctx), std::move(request));
  co_return co_await builtin_->read_for(std::move(ctx), std::move(request));
}

rt::Task<Snapshot> RelayBrowserRuntime::click_for(BrowserCallContext ctx, ClickTarget target) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_click(std::move(ctx), std::move(target), ClickOptions{});
  co_return co_await builtin_->click_for(std::move(ctx), std::move(target));
}

rt::Task<Snapshot> RelayBrowserRuntime::click_with_wait_for(BrowserCallContext ctx, ClickTarget target,
                                                            ClickOptions options) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_click(std::move(ctx), std::move(target), std::move(options));
  co_return co_await builtin_->click_with_wait_for(std::move(ctx), std::move(target), std::move(options));
}

rt::Task<Snapshot> RelayBrowserRuntime::type_for(BrowserCallContext ctx, BrowserTypeRequest request) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_type(std::move(ctx), std::move(request));
  co_return co_await builtin_->type_for(std::move(ctx), std::move(request));
}

rt::Task<Snapshot> RelayBrowserRuntime::press_for(BrowserCallContext ctx, BrowserKey key) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_press(std::move(ctx), std::move(key));
  co_return co_await builtin_->press_for(std::move(ctx), std::move(key));
}

rt::Task<Snapshot> RelayBrowserRuntime::upload(BrowserCallContext ctx, BrowserUploadRequest request) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_upload(std::move(ctx), std::move(request));
  co_return co_await builtin_->upload(std::move(ctx), std::move(request));
}

rt::Task<BrowserQueryResult> RelayBrowserRuntime::query(BrowserCallContext ctx, BrowserQueryRequest request) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_query(std::move(ctx), std::move(request));
  co_return co_await builtin_->query(std::move(ctx), std::move(request));
}

rt::Task<BrowserDownloadResult> RelayBrowserRuntime::download(BrowserCallContext ctx, BrowserDownloadRequest request) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_download(std::move(ctx), std::move(request));
  co_return co_await builtin_->download(std::move(ctx), std::move(request));
}

rt::Task<Snapshot> RelayBrowserRuntime::scroll_for(BrowserCallContext ctx, double delta_x, double delta_y) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_scroll(std::move(ctx), delta_x, delta_y);
  co_return co_await builtin_->scroll_for(std::move(ctx), delta_x, delta_y);
}

rt::Task<BrowserScreenshotResult> RelayBrowserRuntime::screenshot_for(BrowserCallContext ctx, bool jpeg,
                                                                      std::optional<std::uint8_t> quality) {
  if (route(ctx, false, std::nullopt) == RouteTarget::relay)
    co_return co_await relay_page_screenshot(std::move(ctx), jpeg, quality);
  co_return co_await builtin_->screenshot_for(std::move(ctx), jpeg, quality);
}

rt::Task<BrowserCloseResult> RelayBrowserRuntime::close_for(BrowserCallContext ctx) {
  if (route(ctx, false, std::nullopt) == RouteTarget::builtin) co_return co_await builtin_->close_for(std::move(ctx));
  const std::string session_id = ctx.session_id;
  const auto tab = ctx.tab_id;
  BrowserCloseResult out = co_await close_relay_tab(std::move(ctx), tab);
  forget_memory_if_no_tab(session_id);
  co_return out;
}

rt::Task<Json> RelayBrowserRuntime::tabs_for(BrowserCallContext ctx, TabsAction action) {
  if (action == TabsAction::list && ctx.driver == DriverMode::autodetect) {
    json relay_part;
    try {
      relay_part = co_await relay_tabs_action(ctx, action);
    } catch (const std::exception&) {
    }
    json builtin_part;
    try {
      builtin_part = co_await builtin_->tabs_for(ctx, action);
    } catch (const std::exception&) {
    }
    json tabs = json::array();
    if (relay_part.is_object() && relay_part.contains("tabs") && relay_part.at("tabs").is_array())
      for (const auto& t : relay_part.at("tabs")) tabs.push_back(t);
    if (builtin_part.is_object() && builtin_part.contains("tabs") && builtin_part.at("tabs").is_array())
      for (json t : builtin_part.at("tabs")) {
        if (t.is_object() && !t.contains("driver")) t["driver"] = "builtin";
        tabs.push_back(std::move(t));
      }
    json connections =
        relay_part.is_object() && relay_part.contains("connections") ? relay_part.at("connections") : json::array();
    co_return json{{"driver", "auto"}, {"connections", connections}, {"tabs", tabs}};
  }
  if (route(ctx, false, action) == RouteTarget::builtin) co_return co_await builtin_->tabs_for(std::move(ctx), action);
  const std::string session_id = ctx.session_id;
  json out = co_await relay_tabs_action(std::move(ctx), action);
  if (action == TabsAction::attach) remember_session_driver(session_id, true);
  if (action == TabsAction::close || action == TabsAction::detach) forget_memory_if_no_tab(session_id);
  co_return out;
}

// ---- the HTTP faces' view ----

namespace {

BrowserTargetRecord target_record(const Snapshot& s) {
  BrowserTargetRecord r;
  r.session_id = s.session_id;
  r.url = s.url;
  r.title = s.title;
  r.tab_id = s.tab_id;
  r.proxy_label = s.proxy_label;
  r.driver = s.driver;
  r.connection_id = s.connection_id;
  r.browser_name = s.browser_name;
  r.passkey_supported = s.passkey_supported.value_or(false);
  r.updated_at_unix_ms = s.updated_at_unix_ms;
  return r;
}

}  // namespace

rt::Task<std::optional<BrowserTargetRecord>> RelayBrowserRuntime::browser_session_status(
    std::optional<std::string> session_id) {
  auto s = co_await status(std::move(session_id));
  if (!s) co_return std::nullopt;
  co_return target_record(*s);
}

rt::Task<std::vector<BrowserTargetRecord>> RelayBrowserRuntime::list_browser_targets() {
  std::vector<BrowserTargetRecord> out;
  const std::vector<Snapshot> tabs = co_await list_tabs();
  for (const Snapshot& s : tabs) out.push_back(target_record(s));
  co_return out;
}

// ---- wiring ----

BrowserWiring make_relay_browser_driver(const fs::path& data_dir, std::shared_ptr<EventPublisher> events, bool watch) {
  relay::RelayBrokerOptions options;
  options.data_dir = data_dir;
  options.watch_interval = watch ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0);
  options.create_if_missing = watch;
  std::shared_ptr<relay::RelayBroker> broker;
  try {
    broker = relay::RelayBroker::open(options, events);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "failed to initialize RelayBroker on data_dir; falling back to offline config",
              {{"error", e.what()}});
    relay::RelayBrokerOptions fallback;
    fallback.data_dir = fs::temp_directory_path() / "velquine-relay-fallback";
    try {
      broker = relay::RelayBroker::open(fallback, events);
    } catch (const std::exception& again) {
      throw Error(std::string("fallback offline RelayBroker: ") + again.what());
    }
  }
  const std::uint32_t width = browser_viewport_width();
  const std::uint32_t height = browser_viewport_height();
  auto builtin =
      std::make_shared<ElectronBrowserBridge>(data_dir, width, height, std::make_shared<BrowserEventPort>(events));
  auto runtime = std::make_shared<RelayBrowserRuntime>(std::move(builtin), broker, data_dir, width, height);
  return {std::move(broker), std::move(runtime)};
}

}  // namespace vq::browser
