#include "domain/extension/secret_redaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::extension {
namespace {

using nlohmann::json;

TEST(SecretRedaction, SecretMembersAtAnyDepthAreHidden) {
  json v{{"driverKey", "openai-compatible"},
         {"brandKey", "acme"},
         {"maxTokens", 10},
         {"settings", {{"apiKey", "sk-1"}, {"app_secret", "s"}, {"nested", json::array({json{{"password", "p"}}})}}},
         {"accessToken", "t"},
         {"token", ""}};
  redact_secrets(v);
  EXPECT_EQ(v["driverKey"], "openai-compatible");
  EXPECT_EQ(v["brandKey"], "acme");
  EXPECT_EQ(v["maxTokens"], 10);
  EXPECT_EQ(v["settings"]["apiKey"], kRedacted);
  EXPECT_EQ(v["settings"]["app_secret"], kRedacted);
  EXPECT_EQ(v["settings"]["nested"][0]["password"], kRedacted);
  EXPECT_EQ(v["accessToken"], kRedacted);
  EXPECT_EQ(v["token"], "");  // nothing to hide
}

}  // namespace
}  // namespace vq::extension
