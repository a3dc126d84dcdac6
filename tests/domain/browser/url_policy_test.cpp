// The browser tools' address rules: built-in check, relay policy, protected-address labels,
// credential redaction, relay tab ids and the navigation check of a page answer.
#include "domain/browser/url_policy.hpp"

#include "domain/tool/vocabulary.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

namespace vq::browser {
namespace {

using nlohmann::json;
using test::error_of;

TEST(BrowserUrlPolicy, RelayPolicyAndBuiltinCheck) {
  struct Case {
    std::string url;
    std::string relay;    // accepted address or the error text
    std::string builtin;  // accepted address or the error text
  };
  const std::vector<Case> cases = {
      {"  HTTPS://Example.com/A  ", "HTTPS://Example.com/A", "HTTPS://Example.com/A"},
      {"About:Blank", "about:blank", "About:Blank"},
      {"data:text/html,hi", "[PROTECTED_URL] scheme 'data:' is blocked in browser relay", "data:text/html,hi"},
      {"ftp://host/file", "[PROTECTED_URL] scheme 'ftp:' is blocked in browser relay",
       "[INVALID_ARGUMENT] url must start with http://, https://, data: or about:blank"},
      {"   ", "[INVALID_ARGUMENT] url is required", "[INVALID_ARGUMENT] url is required"},
      {"chrome-error://chromewebdata/",
       "[NAVIGATION_ERROR] browser failed to load target URL (chrome-error page; check host/port reachability or "
       "network)",
       "[INVALID_ARGUMENT] url must start with http://, https://, data: or about:blank"},
      {"not a url", "[PROTECTED_URL] invalid relay URL 'not a url'",
       "[INVALID_ARGUMENT] url must start with http://, https://, data: or about:blank"},
      {"http://127.0.0.1:5173/oauth/start",
       "[PROTECTED_URL] target URL blocked by velquine browser relay policy (oauth-loopback-callback)",
       "http://127.0.0.1:5173/oauth/start"},
      {"http://127.0.0.1:5173/app", "http://127.0.0.1:5173/app", "http://127.0.0.1:5173/app"},
      // The host as a browser reads it: other spellings of the loopback addresses are loopback too.
      {"http://127.1:9/callback",
       "[PROTECTED_URL] target URL blocked by velquine browser relay policy (oauth-loopback-callback)",
       "http://127.1:9/callback"},
      {"http://2130706433:9/oauth",
       "[PROTECTED_URL] target URL blocked by velquine browser relay policy (oauth-loopback-callback)",
       "http://2130706433:9/oauth"},
      {"http://0x7f.0.0.1:9/callback",
       "[PROTECTED_URL] target URL blocked by velquine browser relay policy (oauth-loopback-callback)",
       "http://0x7f.0.0.1:9/callback"},
      {"http://[0:0:0:0:0:0:0:1]:9/oauth",
       "[PROTECTED_URL] target URL blocked by velquine browser relay policy (oauth-loopback-callback)",
       "http://[0:0:0:0:0:0:0:1]:9/oauth"},
      {"http://%6Cocal%48ost:9/x/../auth/callback",
       "[PROTECTED_URL] target URL blocked by velquine browser relay policy (oauth-loopback-callback)",
       "http://%6Cocal%48ost:9/x/../auth/callback"},
      {"http://127.0.0.2:9/callback", "http://127.0.0.2:9/callback", "http://127.0.0.2:9/callback"},
      // A space in the path is a URL a browser opens (it sends it encoded).
      {"https://example.com/a b", "https://example.com/a b", "https://example.com/a b"},
      {"http://exa mple.com/", "[PROTECTED_URL] invalid relay URL 'http://exa mple.com/'", "http://exa mple.com/"},
      {"https://chromewebstore.google.com/detail/x",
       "[PROTECTED_URL] target URL blocked by velquine browser relay policy (protected-extension-store)",
       "https://chromewebstore.google.com/detail/x"},
      {"https://site.example/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback",
       "[PROTECTED_URL] target URL blocked by velquine browser relay policy (oauth-callback-redirect)",
       "https://site.example/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback"},
      {"https://site.example/login?redirect_uri=https%3A%2F%2Fother.example%2Fcallback",
       "https://site.example/login?redirect_uri=https%3A%2F%2Fother.example%2Fcallback",
       "https://site.example/login?redirect_uri=https%3A%2F%2Fother.example%2Fcallback"},
  };
  for (const auto& c : cases) {
    std::string relay;
    const std::string relay_error = error_of([&] { relay = validate_relay_navigation_url(c.url); });
    EXPECT_EQ(relay_error == "<no error>" ? relay : relay_error, c.relay) << c.url;
    std::string builtin;
    const std::string builtin_error = error_of([&] { builtin = normalize_browser_url(c.url); });
    EXPECT_EQ(builtin_error == "<no error>" ? builtin : builtin_error, c.builtin) << c.url;
  }
}

TEST(BrowserUrlPolicy, TheDaemonsOwnApiIsNeverDriven) {
  set_daemon_api_port(48213);
  EXPECT_EQ(classify_protected_url("http://127.0.0.1:48213/api/health"), "daemon-api");
  EXPECT_EQ(classify_protected_url("http://localhost:48213/"), "daemon-api");
  EXPECT_EQ(classify_protected_url("http://127.1:48213/"), "daemon-api");
  EXPECT_EQ(classify_protected_url("http://127.0.0.1:48214/"), std::nullopt);
  EXPECT_EQ(classify_protected_url("http://example.com:48213/"), std::nullopt);
  EXPECT_EQ(error_of([] { normalize_browser_url("http://127.0.0.1:48213/api/rpc/session/chat/history"); }),
            "[PROTECTED_URL] url must not address the velquine daemon API");
  EXPECT_EQ(error_of([] { validate_relay_navigation_url("http://[::1]:48213/"); }),
            "[PROTECTED_URL] target URL blocked by velquine browser relay policy (daemon-api)");
  set_daemon_api_port(0);
  EXPECT_EQ(classify_protected_url("http://127.0.0.1:48213/api/health"), std::nullopt);
}

TEST(BrowserUrlPolicy, RedactionReplacesUserInformationOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failed at https://bob:secret@host.example/p?q=1 now", "failed at https://***@host.example/p?q=1 now"},
      {"mail me at bob@example.com", "mail me at bob@example.com"},
      {"a http://u@h/x and ws://x:y@z", "a http://***@h/x and ws://***@z"},
      {"https://host.example/path@not-user", "https://host.example/path@not-user"},
      // Any white space ends the run, an ideographic or no-break space as much as a blank.
      {"http://x\u3000y@[", "http://x\u3000y@["},
      {"see https://h\u00a0bob@example.com", "see https://h\u00a0bob@example.com"},
      {"http://x\u2028me@host", "http://x\u2028me@host"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url_credentials(in), out) << in;
}

TEST(BrowserUrlPolicy, RelayTabIds) {
  EXPECT_EQ(parse_relay_tab_id(std::string(" 42 ")), 42u);
  EXPECT_EQ(parse_relay_tab_id(std::string("   ")), std::nullopt);
  EXPECT_EQ(parse_relay_tab_id(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_relay_tab_id(std::nullopt, std::string("7")), 7u);
  // An unsigned decimal may carry one leading "+", as everywhere else a tab id is read.
  EXPECT_EQ(parse_relay_tab_id(std::string(" +42 ")), 42u);
  EXPECT_EQ(parse_relay_tab_id(std::string("18446744073709551615")), UINT64_MAX);
  for (std::string bad : {"0", "+0", "-3", "4.5", "abc", "++42", "+-3", "+", "18446744073709551616"})
    EXPECT_EQ(error_of([&] { parse_relay_tab_id(" " + bad); }),
              "[INVALID_ARGUMENT] relay tabId '" + bad + "' must be a positive integer");
}

TEST(BrowserUrlPolicy, PageAnswerNavigationCheck) {
  EXPECT_EQ(relay_navigation_error(json{{"url", "chrome-error://chromewebdata/"}}),
            "[NAVIGATION_ERROR] browser failed to load target URL (chrome-error page: chrome-error://chromewebdata/; "
            "check host/port reachability or network)");
  EXPECT_EQ(relay_navigation_error(json{{"url", "https://u:p@chromewebstore.google.com/x"}}),
            "[PROTECTED_URL] page navigated to blocked internal or OAuth URL: https://***@chromewebstore.google.com/x");
  EXPECT_EQ(relay_navigation_error(json{{"url", "https://example.com"}}), std::nullopt);
  EXPECT_EQ(relay_navigation_error(json{{"url", ""}}), std::nullopt);
  EXPECT_EQ(redacted_text_list(json::array({"https://a:b@h/x", 3, "plain"})),
            (std::vector<std::string>{"https://***@h/x", "plain"}));
}

TEST(ToolVocabulary, ListsAndSmallValues) {
  EXPECT_EQ(write_execution_modes(), json::array({"sync", "async", "interactive"}));
  EXPECT_EQ(write_model_categories().size(), 7u);
  EXPECT_EQ(write_model_categories().back(), "decision");
  EXPECT_EQ(write_browser_attributes().size(), 13u);
  EXPECT_EQ(write_error_object(std::nullopt), json(nullptr));
  EXPECT_EQ(write_error_object(ErrorObject{"E", "m"}), (json{{"code", "E"}, {"message", "m"}}));
  EXPECT_EQ(write_approval_execution_status(false), "not_resumed");
  EXPECT_EQ(invalid_mode_message("bg"), "[INVALID_ARGUMENT] invalid mode 'bg'; allowed: sync|async|interactive");
}

}  // namespace
}  // namespace vq::browser
