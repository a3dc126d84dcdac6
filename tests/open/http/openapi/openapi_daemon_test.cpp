// The API document and the viewer page, served by the real daemon binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"

namespace vq::test {
namespace {

constexpr std::string_view kReady = "VELQUINE_DAEMON_READY http://";

TEST(OpenApiDaemon, DocumentAndViewerNeedNoToken) {
  ScratchDir scratch;
  DaemonProcess daemon(DaemonProcess::Options{
      {"--data-dir", (scratch / "data").string(), "--host", "127.0.0.1", "--port", "0"},
      {{"VELQUINE_AUTH_TOKEN", "openapi-token"}, {"HOME", scratch.path().string()}},
      {}});
  const auto line = daemon.wait_for_line(kReady);
  ASSERT_TRUE(line) << daemon.err();
  const std::string addr = line->substr(kReady.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  const HttpAnswer first = http_call(port, {"GET", "/api/openapi.json", {}, {}});
  const HttpAnswer second = http_call(port, {"GET", "/api/openapi.json", {}, {}});
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.body, second.body);
  const auto doc = nlohmann::json::parse(first.body);
  EXPECT_EQ(doc["paths"].size(), 40u);
  EXPECT_LT(first.body.find("\"openapi\""), first.body.find("\"paths\""));
  const HttpAnswer head = http_call(port, {"HEAD", "/api/openapi.json", {}, {}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(first.body.size()));
  EXPECT_EQ(head.body, "");

  const HttpAnswer docs = http_call(port, {"GET", "/docs", {}, {}});
  const HttpAnswer swagger = http_call(port, {"GET", "/swagger", {}, {}});
  ASSERT_EQ(docs.status, 200u);
  EXPECT_EQ(swagger.status, 200u);
  EXPECT_EQ(docs.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(docs.body, swagger.body);
  EXPECT_NE(docs.body.find("<title>velquine Daemon - API 调试控制台</title>"), std::string::npos);

  // The token still guards the feedback list next door.
  EXPECT_EQ(http_call(port, {"GET", "/api/v1/feedback/list", {}, {}}).status, 401u);
  const HttpAnswer listed =
      http_call(port, {"GET", "/api/v1/feedback/list?limit=20", {{"authorization", "Bearer openapi-token"}}, {}});
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body, R"({"items":[],"skippedMalformed":0,"total":0})");
}

}  // namespace
}  // namespace vq::test
