#include "domain/browser/browser_driver.hpp"

#include "common/error.hpp"
#include "domain/browser/url_policy.hpp"

#include <algorithm>

namespace vq::browser {

std::string_view tabs_action_name(TabsAction action) noexcept {
  switch (action) {
    case TabsAction::list: return "list";
    case TabsAction::activate: return "activate";
    case TabsAction::close: return "close";
    case TabsAction::attach: return "attach";
    case TabsAction::detach: return "detach";
  }
  return "list";
}

std::string tabs_action_requires_relay(TabsAction action) {
  return "[UNSUPPORTED] browser.tabs action '" + std::string(tabs_action_name(action)) + "' requires driver=relay";
}

BrowserCallContext default_call_context(std::string session_id) {
  BrowserCallContext ctx;
  ctx.session_id = std::move(session_id);
  return ctx;
}

BrowserQueryResult query_result_from_answer(const Json& answer) {
  BrowserQueryResult out;
  if (answer.is_object() && answer.contains("matches") && answer.at("matches").is_array()) {
    for (const auto& item : answer.at("matches")) {
      BrowserQueryMatch m;
      const Json rect = item.is_object() && item.contains("rect") ? item.at("rect") : Json();
      auto number = [&](const char* key) {
        return rect.is_object() && rect.contains(key) && rect.at(key).is_number() ? rect.at(key).get<double>() : 0.0;
      };
      m.x = number("x");
      m.y = number("y");
      m.width = number("width");
      m.height = number("height");
      if (item.is_object() && item.contains("attributes") && item.at("attributes").is_object())
        for (const auto& [name, value] : item.at("attributes").items())
          if (is_query_attribute(name) && value.is_string()) m.attributes.emplace_back(name, value.get<std::string>());
      std::sort(m.attributes.begin(), m.attributes.end());
      m.tag = json_string(item, "tag").value_or("");
      m.text = json_string(item, "text").value_or("");
      out.matches.push_back(std::move(m));
    }
  }
  out.total = json_unsigned(answer, "total").value_or(out.matches.size());
  out.truncated = json_bool(answer, "truncated").value_or(out.matches.size() < out.total);
  return out;
}

rt::Task<Snapshot> BrowserDriver::open_in(std::string session_id, BrowserOpenRequest request) {
  co_return co_await open(std::move(session_id), std::move(request.url));
}
rt::Task<Snapshot> BrowserDriver::goto_in(std::string session_id, std::string url, BrowserNavigationOptions) {
  co_return co_await goto_url(std::move(session_id), std::move(url));
}
rt::Task<Json> BrowserDriver::read_in(std::string, BrowserReadRequest) {
  throw Error("[UNSUPPORTED] browser.read is not supported by this runtime");
  co_return Json();
}
rt::Task<Snapshot> BrowserDriver::click_in(std::string session_id, std::optional<std::string>, ClickTarget target) {
  co_return co_await click(std::move(session_id), std::move(target));
}
rt::Task<Snapshot> BrowserDriver::type_in(std::string session_id, BrowserTypeRequest request) {
  co_return co_await type_text(std::move(session_id), std::move(request.selector), std::move(request.text));
}
rt::Task<Snapshot> BrowserDriver::press_in(std::string session_id, BrowserKey key, std::optional<std::string>) {
  co_return co_await press(std::move(session_id), std::move(key));
}
rt::Task<Snapshot> BrowserDriver::scroll_by(std::string session_id, double, double delta_y) {
  co_return co_await scroll(std::move(session_id), delta_y);
}
rt::Task<Snapshot> BrowserDriver::scroll_in(std::string session_id, double delta_x, double delta_y,
                                            std::optional<std::string>) {
  co_return co_await scroll_by(std::move(session_id), delta_x, delta_y);
}
rt::Task<BrowserScreenshotResult> BrowserDriver::screenshot_in(std::string session_id, std::optional<std::string>,
                                                               bool jpeg, std::optional<std::uint8_t> quality) {
  co_return co_await screenshot(std::move(session_id), jpeg, quality);
}
rt::Task<BrowserCloseResult> BrowserDriver::close_in(std::string session_id, std::optional<std::string>) {
  co_return co_await close(std::move(session_id));
}
rt::Task<Json> BrowserDriver::tabs_in(std::string, TabsAction, std::optional<std::string>) {
  throw Error("[UNSUPPORTED] browser.tabs is not supported by this runtime");
  co_return Json();
}

rt::Task<Snapshot> BrowserDriver::open_for(BrowserCallContext ctx, BrowserOpenRequest request) {
  co_return co_await open_in(std::move(ctx.session_id), std::move(request));
}
rt::Task<Snapshot> BrowserDriver::goto_for(BrowserCallContext ctx, std::string url, BrowserNavigationOptions options) {
  co_return co_await goto_in(std::move(ctx.session_id), std::move(url), std::move(options));
}
rt::Task<Json> BrowserDriver::read_for(BrowserCallContext ctx, BrowserReadRequest request) {
  co_return co_await read_in(std::move(ctx.session_id), std::move(request));
}
rt::Task<Snapshot> BrowserDriver::click_for(BrowserCallContext ctx, ClickTarget target) {
  co_return co_await click_in(std::move(ctx.session_id), std::move(ctx.tab_id), std::move(target));
}
rt::Task<Snapshot> BrowserDriver::type_for(BrowserCallContext ctx, BrowserTypeRequest request) {
  co_return co_await type_in(std::move(ctx.session_id), std::move(request));
}
rt::Task<Snapshot> BrowserDriver::press_for(BrowserCallContext ctx, BrowserKey key) {
  co_return co_await press_in(std::move(ctx.session_id), std::move(key), std::move(ctx.tab_id));
}
rt::Task<Snapshot> BrowserDriver::scroll_for(BrowserCallContext ctx, double delta_x, double delta_y) {
  co_return co_await scroll_in(std::move(ctx.session_id), delta_x, delta_y, std::move(ctx.tab_id));
}
rt::Task<BrowserScreenshotResult> BrowserDriver::screenshot_for(BrowserCallContext ctx, bool jpeg,
                                                                std::optional<std::uint8_t> quality) {
  co_return co_await screenshot_in(std::move(ctx.session_id), std::move(ctx.tab_id), jpeg, quality);
}
rt::Task<BrowserCloseResult> BrowserDriver::close_for(BrowserCallContext ctx) {
  co_return co_await close_in(std::move(ctx.session_id), std::move(ctx.tab_id));
}
rt::Task<Json> BrowserDriver::tabs_for(BrowserCallContext ctx, TabsAction action) {
  if (action == TabsAction::attach || action == TabsAction::detach) throw Error(tabs_action_requires_relay(action));
  co_return co_await tabs_in(std::move(ctx.session_id), action, std::move(ctx.tab_id));
}

}  // namespace vq::browser
