#include "open/http/server/auth.hpp"

#include "open/http/server/router_replies.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include "support/scoped_auth_token.hpp"

namespace vq::http {
namespace {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExpectedToken, SourcesAndTrimming) {
  struct Case {
    const char* auth;
    const char* daemon;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"  abc \n", "other", "abc"},
      {nullptr, " d1 ", "d1"},
      {"   ", "d1", std::nullopt},  // set but blank: no token, the second variable is not read
      {"\xff\xfe", "d2", "d2"},     // not UTF-8 counts as unset
      {"\xc2\xa0u1\xe2\x80\x83", nullptr, "u1"},  // Unicode white space is trimmed too
  };
  for (const auto& c : cases) {
    EnvVar a("VELQUINE_AUTH_TOKEN", c.auth);
    EnvVar d("VELQUINE_DAEMON_TOKEN", c.daemon);
    EXPECT_EQ(load_expected_auth_token(), c.expected) << (c.auth ? c.auth : "(unset)");
  }
}

TEST(RequestToken, EachSourceInOrder) {
  const std::optional<std::string> T = std::string("s3cr3t");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    bool pass;
    const char* what;
  };
  const Case cases[] = {
      {{}, "", false, "no token"},
      {{{"authorization", "Bearer s3cr3t"}}, "", true, "bearer"},
      {{{"Authorization", "Bearer  s3cr3t "}}, "", true, "bearer with extra blanks"},
      {{{"authorization", "bearer s3cr3t"}}, "", false, "lower-case bearer compares the whole value"},
      {{{"authorization", "s3cr3t"}}, "", true, "bare value"},
      {{{"authorization", "Bearer s3cr3T"}}, "", false, "case matters"},
      {{{"authorization", "Bearer s3cr3"}}, "", false, "prefix of the token"},
      {{{"x-auth-token", " s3cr3t"}}, "", true, "x-auth-token"},
      {{{"x-vault-token", "s3cr3t"}}, "", true, "x-vault-token alone"},
      {{{"x-auth-token", "wrong"}, {"x-vault-token", "s3cr3t"}}, "", false, "wrong x-auth-token hides x-vault-token"},
      {{{"cookie", "a=1; velq=s3cr3t"}}, "", true, "cookie of any name"},
      {{{"cookie", "x=\"s3cr3t\""}}, "", true, "quoted cookie"},
      {{{"cookie", "s3cr3t"}}, "", true, "cookie without a name"},
      {{{"cookie", "x=s3cr3t2"}}, "", false, "cookie value differs"},
      {{}, "token=%20s3cr3t", true, "query, decoded and trimmed"},
      {{}, "tok=s3cr3t", false, "other query name"},
      {{{"authorization", "Bearer s3cr3t\x01"}}, "", false, "invisible header text is absent"},
      {{{"authorization", "wrong"}, {"cookie", "t=s3cr3t"}}, "", true, "a later source may pass"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(check_request_token(T, h, parse_query(c.query)), c.pass) << c.what;
  }
  // Without an expected token everything passes, with or without a token.
  Headers wrong;
  wrong.add("authorization", "Bearer nope");
  EXPECT_TRUE(check_request_token(std::nullopt, wrong, {}));
  EXPECT_TRUE(check_request_token(std::nullopt, Headers{}, {}));
}

TEST(ErrorReplies, RestAndCompactionBodies) {
  auto r = error_json_response("lookup [NOT_FOUND] y then [CONFLICT]");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"not_found","message":"lookup [NOT_FOUND] y then [CONFLICT]","success":false})");

  auto c = compaction_error_from_message("[CANCELLED] stopped by user");
  EXPECT_EQ(c.status, 200u);
  EXPECT_EQ(c.body, R"({"success":false,"errorMessage":"[CANCELLED] stopped by user"})");
  EXPECT_EQ(compaction_error_status("[INVALID_ARGUMENT] x"), 400u);
  EXPECT_EQ(compaction_unauthorized().status, 401u);
  EXPECT_EQ(compaction_unauthorized().body, R"({"success":false,"errorMessage":"authorization token invalid or missing"})");

  auto j = json_response_with_status(201, nlohmann::json{{"b", 1}, {"a", true}});
  EXPECT_EQ(j.status, 201u);
  EXPECT_EQ(j.body, R"({"a":true,"b":1})");
}

TEST(ErrorReplies, RequireAuthTokenRefusal) {
  test::ScopedAuthToken token("tok");
  Headers none;
  auto refused = require_auth_token(none, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, R"({"error":"unauthorized","message":"authorization token invalid or missing","success":false})");
  Headers ok;
  ok.add("x-auth-token", "tok");
  EXPECT_FALSE(require_auth_token(ok, {}));
}

}  // namespace
}  // namespace vq::http
