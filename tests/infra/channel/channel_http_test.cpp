#include "infra/channel/channel_http.hpp"

#include <gtest/gtest.h>

#include "infra/plugin/plugin_http_prepare.hpp"

namespace vq::channel {
namespace {

TEST(ChannelHttpBody, SniffedTypesWinDeclaredOnesOnlyWhenNothingWasSniffed) {
  struct Case {
    std::string body;
    std::optional<std::string> declared;
    std::string expected;
  };
  const std::string png("\x89PNG\r\n\x1A\n", 8);
  const std::vector<Case> cases = {
      {png, "text/plain", "base64:image/png:iVBORw0KGgo="},
      {"\xFF\xD8\xFFxx", std::nullopt, "base64:image/jpeg:/9j/eHg="},
      {"GIF89a", std::nullopt, "base64:image/gif:R0lGODlh"},
      {"BM\x01", std::nullopt, "base64:image/bmp:Qk0B"},
      {"BM is a text", std::nullopt, "BM is a text"},
      {"%PDF-1", std::nullopt, "base64:application/pdf:JVBERi0x"},
      {"<svg/>", "image/svg+xml", "base64:image/svg+xml:PHN2Zy8+"},
      {R"({"a":1})", "application/json", R"({"a":1})"},
      {"", std::nullopt, ""},
      {"\xC3", std::nullopt, "base64:application/octet-stream:ww=="},
      {"\xC3", "text/x-odd", "base64:text/x-odd:ww=="},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_response_text(c.body, c.declared), c.expected) << c.expected;
}

TEST(ChannelHttpBody, DeclaredMediaType) {
  EXPECT_EQ(declared_media_type({{"Content-Type", " Application/JSON ; charset=utf-8"}}), "application/json");
  EXPECT_EQ(declared_media_type({{"X", "y"}}), std::nullopt);
  EXPECT_EQ(declared_media_type({{"content-type", " ; x"}}), std::nullopt);
  EXPECT_EQ(declared_media_type({{"content-type", "text/pl\xC3\xA4in"}}), std::nullopt);
}

// A connector's request is bounded, body included, to 20 s in all: a hung platform fails the
// request then, whatever the plugin client's own default.
TEST(ChannelHttpRequest, EveryRequestHasTheChannelTimeLimit) {
  const plugin::HttpRequest request =
      channel_http_request("get", "https://api.example.com/x", {{"A", "1"}, {"A", "2"}}, std::string("body"));
  EXPECT_EQ(request.timeout_ms, std::optional<std::uint32_t>(20'000));
  EXPECT_EQ(plugin::plugin_http_time_limit(request.timeout_ms), std::chrono::seconds(20));
  EXPECT_EQ(request.method, "get");
  EXPECT_EQ(request.headers, (plugin::HeaderPairs{{"A", "1"}, {"A", "2"}}));
  ASSERT_TRUE(request.body.has_value());
  EXPECT_EQ(std::get<std::string>(*request.body), "body");
  EXPECT_FALSE(channel_http_request("GET", "https://api.example.com/x", {}, std::nullopt).body.has_value());
}

}  // namespace
}  // namespace vq::channel
