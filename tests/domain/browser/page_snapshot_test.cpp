// Page snapshots built from built-in browser answers, and their JSON form.
#include "domain/browser/page_snapshot.hpp"

#include <gtest/gtest.h>

namespace vq::browser {
namespace {

using nlohmann::json;

TEST(PageSnapshot, EmptyAnswerFallsBackEverywhere) {
  const BrowserPageSnapshot s = snapshot_from_bridge_result(1280, 720, "ses-1", json::object());
  EXPECT_EQ(s.session_id, "ses-1");
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.viewport, (Viewport{1280, 720}));
  EXPECT_TRUE(s.redirect_chain.empty());
  EXPECT_FALSE(s.tab_id || s.redirected || s.auth_state || s.scroll || s.cursor);
  EXPECT_EQ(s.driver, "builtin");
  EXPECT_EQ(s.browser_name, "velquine Built-in");
  EXPECT_EQ(s.passkey_supported, false);
}

TEST(PageSnapshot, MistypedAndNullMembersAreAbsent) {
  const json answer{{"viewport", {{"height", 900}}},
                    {"redirectChain", json::array({"https://u:p@h/a", 5, "b"})},
                    {"redirected", "yes"},
                    {"authState", nullptr},
                    {"scroll", nullptr},
                    {"cursor", json::object()},
                    {"url", "https://u:p@site/x"},
                    {"tabId", ""}};
  const BrowserPageSnapshot s = snapshot_from_bridge_result(1280, 720, "ses", answer);
  EXPECT_EQ(s.viewport, (Viewport{1280, 900}));
  EXPECT_EQ(s.redirect_chain, (std::vector<std::string>{"https://***@h/a", "b"}));
  EXPECT_FALSE(s.redirected);
  EXPECT_FALSE(s.auth_state);
  EXPECT_FALSE(s.scroll);
  ASSERT_TRUE(s.cursor);
  EXPECT_EQ(*s.cursor, json::object());
  EXPECT_EQ(s.url, "https://***@site/x");

  const auto form = snapshot_json(s);
  EXPECT_FALSE(form.contains("tabId"));  // empty: left out
  EXPECT_EQ(form.at("title"), "");       // always written
  EXPECT_EQ(form.at("driver"), "builtin");
  EXPECT_EQ(form.begin().key(), "sessionId");
}

}  // namespace
}  // namespace vq::browser
