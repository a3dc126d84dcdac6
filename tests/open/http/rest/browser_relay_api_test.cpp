// The browser relay API's request reading and error replies.
#include "open/http/rest/browser_relay_api.hpp"

#include "support/error_of.hpp"

#include <gtest/gtest.h>

namespace vq::http {
namespace {

using nlohmann::json;
using test::error_of;

TEST(BrowserRelayApi, TabIdsOfTheBody) {
  struct Case {
    std::string body;
    std::string expected;  // the id, "none", or the error
  };
  const std::vector<Case> cases = {
      {R"({"tabId":42})", "42"},
      {R"({"tabId":" 42 "})", "42"},
      {R"({"tabId":"+42"})", "42"},
      {R"({"tabId":"+"})", "[INVALID_ARGUMENT] tabId must be a positive integer"},
      {R"({"tabId":"+-4"})", "[INVALID_ARGUMENT] tabId must be a positive integer"},
      {R"({"tab_id":7})", "7"},
      {R"({"tabId":null,"tab_id":5})", "none"},
      {R"({"tabId":"  "})", "none"},
      {R"({})", "none"},
      {R"({"tabId":0})", "[INVALID_ARGUMENT] tabId must be a positive integer"},
      {R"({"tabId":"0"})", "[INVALID_ARGUMENT] tabId must be a positive integer"},
      {R"({"tabId":-1})", "[INVALID_ARGUMENT] tabId must be a positive integer or numeric string"},
      {R"({"tabId":true})", "[INVALID_ARGUMENT] tabId must be a positive integer or numeric string"},
      {R"({"tabId":1.5})", "[INVALID_ARGUMENT] tabId must be a positive integer or numeric string"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string error = error_of([&] {
      const auto id = parse_body_tab_id(json::parse(c.body));
      got = id ? std::to_string(*id) : "none";
    });
    EXPECT_EQ(error == "<no error>" ? got : error, c.expected) << c.body;
  }
}

TEST(BrowserRelayApi, BodiesAndErrorReplies) {
  EXPECT_EQ(parse_json_object_body(""), json::object());
  EXPECT_TRUE(error_of([] { parse_json_object_body("  \n"); }).starts_with("[INVALID_ARGUMENT] invalid JSON request: "));
  EXPECT_EQ(error_of([] { parse_json_object_body("[1]"); }), "[INVALID_ARGUMENT] JSON body must be an object");
  EXPECT_TRUE(error_of([] { parse_json_object_body("{"); }).starts_with("[INVALID_ARGUMENT] invalid JSON request: "));
  const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
      {"[BROWSER_UNAVAILABLE] relay broker stopped", 503, "browser_unavailable"},
      {"[DEBUGGER_CONFLICT] x", 409, "debugger_conflict"},
      {"[FORBIDDEN_CDP_METHOD] x", 403, "forbidden_cdp_method"},
      {"[PROTECTED_URL] x", 403, "protected_url"},
      {"[TIMEOUT] relay RPC 'tabs.activate' timed out after 15000ms", 504, "timeout"},
      {"[INVALID_ARGUMENT] tabId is required", 400, "invalid_argument"},
  };
  for (const auto& [message, status, code] : cases) {
    const Response r = relay_error_response(message);
    EXPECT_EQ(r.status, status) << message;
    EXPECT_EQ(json::parse(r.body),
              (json{{"code", code}, {"error", message}, {"message", message}, {"ok", false}, {"success", false}}));
  }
}

}  // namespace
}  // namespace vq::http
