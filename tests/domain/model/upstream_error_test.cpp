#include <gtest/gtest.h>

#include "domain/model/upstream_error.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

TEST(UpstreamStatusError, MessageQuotesTheServiceTextFoundFirst) {
  struct Case {
    std::uint16_t status;
    Json body;
    std::string message;
    bool client_error;
  };
  const Json rate = {{"error", {{"message", "  slow down  "}}}};
  const Case cases[] = {
      {429, rate, "上游返回 HTTP 429: slow down（body=" + rate.dump() + "）", false},
      {400, {{"error", "bad model"}}, R"(上游返回 HTTP 400: bad model（body={"error":"bad model"}）)", true},
      {400, {{"error", {{"code", 1}}}, {"message", "top"}}, R"(上游返回 HTTP 400: top（body={"error":{"code":1},"message":"top"}）)", true},
      {401, {{"error", {{"message", 5}, {"detail", "no key"}}}}, R"(上游返回 HTTP 401: no key（body={"error":{"detail":"no key","message":5}}）)", true},
      // An object at a place is read through its first present member only.
      {403, {{"detail", {{"message", 1}, {"msg", "hidden"}}}, {"msg", "shown"}},
       R"(上游返回 HTTP 403: shown（body={"detail":{"message":1,"msg":"hidden"},"msg":"shown"}）)", true},
      {502, nullptr, "上游返回 HTTP 502", false},
      {500, "  Internal failure  ", "上游返回 HTTP 500（body=Internal failure）", false},
      {404, {{"error", "   "}}, R"(上游返回 HTTP 404（body={"error":"   "}）)", true},
      {408, Json::object(), "上游返回 HTTP 408（body={}）", false},
      {409, nullptr, "上游返回 HTTP 409", false},
      {425, nullptr, "上游返回 HTTP 425", false},
      {499, nullptr, "上游返回 HTTP 499", true},
      {399, nullptr, "上游返回 HTTP 399", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    MediaClientError e = upstream_status_error(c.status, c.body, "");
    EXPECT_EQ(e.code, "HTTP_" + std::to_string(c.status));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.client_error, c.client_error);
    EXPECT_EQ(e.details["phase"], "http");
    EXPECT_EQ(e.details["httpStatus"], c.status);
    EXPECT_EQ(e.details["body"], render_body_text(c.body, ""));
  }
}

TEST(UpstreamStatusError, CredentialNeverReachesMessageOrDetails) {
  const std::string key = "sk-live-12345678";
  Json body = {{"error", {{"message", "key " + key + " is invalid"}}}, {"echo", key}};
  MediaClientError e = upstream_status_error(401, body, "  " + key + " ");
  EXPECT_EQ(e.message.find(key), std::string::npos);
  EXPECT_NE(e.message.find("key [REDACTED] is invalid"), std::string::npos);
  const std::string details = e.details.dump();
  EXPECT_EQ(details.find(key), std::string::npos);
  EXPECT_NE(details.find("[REDACTED]"), std::string::npos);

  // Short credentials are hidden too; a blank one is no credential.
  EXPECT_EQ(upstream_status_error(401, "bad abcdef", "abcdef").message, "上游返回 HTTP 401（body=bad [REDACTED]）");
  EXPECT_EQ(redact_credential("a1234567 b", "1234567"), "a[REDACTED] b");
  EXPECT_EQ(redact_credential("a b", "  "), "a b");
  EXPECT_EQ(redact_credential("x12345678x12345678", "12345678"), "x[REDACTED]x[REDACTED]");
}

TEST(RenderBodyText, LongBodiesAreCutOnACharacterBoundary) {
  EXPECT_EQ(render_body_text(std::string(5000, 'a'), ""), std::string(1024, 'a') + "…");
  // "é" is two bytes: byte 1024 falls inside the 512th character when one ASCII byte leads.
  std::string accented = "x";
  for (int i = 0; i < 2000; ++i) accented += "é";
  EXPECT_EQ(render_body_text(accented, ""), accented.substr(0, 1023) + "…");
  EXPECT_EQ(render_body_text(std::string(1024, 'b'), ""), std::string(1024, 'b'));
  // A credential across the cut leaves none of its bytes behind.
  const std::string key = "SECRETKEY123";
  std::string body = std::string(1020, 'c') + key;
  std::string text = render_body_text(body, key);
  EXPECT_EQ(text.find("SECR"), std::string::npos);
  EXPECT_EQ(text, std::string(1020, 'c') + "[RED…");
}

}  // namespace
}  // namespace vq
