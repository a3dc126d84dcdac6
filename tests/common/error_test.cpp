#include "common/error.hpp"

#include <gtest/gtest.h>

namespace vq {

TEST(Error, CodeIsReadBack) {
  Error e(error_text("INVALID_ARGUMENT", "steer message must not be empty"));
  EXPECT_STREQ(e.what(), "[INVALID_ARGUMENT] steer message must not be empty");
  EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
  EXPECT_EQ(error_code("failed: [NOT_FOUND] session x"), "NOT_FOUND");
  EXPECT_EQ(error_code("[lower] [] [A-B] plain"), "");
  EXPECT_THROW(fail("BUSY", "x"), Error);
}

TEST(Error, KindOfEveryText) {
  struct Case {
    const char* text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"[ITEM_NOT_FOUND] x", ErrorKind::not_found},
      {"[FORBIDDEN] x", ErrorKind::permission_denied},
      {"[CONFLICT] and [ALREADY_EXISTS]", ErrorKind::already_exists},
      {"[FAILED_PRECONDITION] x", ErrorKind::invalid_argument},
      {"[STORAGE] [MODEL_NOT_CONFIGURED]", ErrorKind::storage},
      {"[MODEL_NOT_CONFIGURED] x", ErrorKind::setup_required},
      {"[INVALID_CONFIG] SETTINGS_INVALID_JSON: models.json: x", ErrorKind::setup_required},
      {"[INVALID_CONFIG] [NOT_FOUND] x", ErrorKind::not_found},
      {"user content cannot be empty", ErrorKind::invalid_argument},
      {"user content cannot be empty!", ErrorKind::other},
      {"[INTERNAL] x", ErrorKind::other},
      {"", ErrorKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_kind(c.text), c.kind) << c.text;
    EXPECT_EQ(Error(c.text).kind(), c.kind) << c.text;
  }
  // The kind travels with a copy.
  try {
    fail("NOT_FOUND", "session ses-1");
  } catch (const Error& e) {
    const Error copy = e;
    EXPECT_EQ(copy.kind(), ErrorKind::not_found);
    EXPECT_STREQ(copy.what(), "[NOT_FOUND] session ses-1");
  }
}

TEST(Error, HttpTableFirstMatchWins) {
  struct Case {
    const char* text;
    int status;
    const char* http;
    const char* connect;
  };
  const Case cases[] = {
      {"[NOT_FOUND] x", 404, "not_found", "not_found"},
      {"[TASK_NOT_FOUND] x", 404, "not_found", "not_found"},
      {"[FORBIDDEN_IN_PHASE] x", 403, "permission_denied", "permission_denied"},
      {"[ALREADY_EXISTS] x", 409, "conflict", "already_exists"},
      {"[CYCLE_DETECTED] x", 409, "conflict", "conflict"},
      {"[UNAVAILABLE] x", 503, "unavailable", "unavailable"},
      {"[OVERFLOW] x", 400, "invalid_argument", "invalid_argument"},
      {"[INVALID_ARGUMENT] wraps [NOT_FOUND]", 404, "not_found", "not_found"},
      {"failed to open database: disk I/O error", 500, "storage_error", "internal"},
      {"[NOT_FOUNDX] x", 500, "storage_error", "internal"},
      {"failed to write [STORAGE] disk full", 500, "storage_error", "storage_error"},
      {"lookup [NOT_FOUND] y then [CONFLICT]", 404, "not_found", "not_found"},
      {"[INVALID_ARGUMENT] x [UNAVAILABLE]", 503, "unavailable", "unavailable"},
      {"[CONFLICT] and [ALREADY_EXISTS]", 409, "conflict", "already_exists"},
      // Mistakes of the user, not of the server.
      {"[MODEL_NOT_CONFIGURED] category 'text' has no model groups", 412, "failed_precondition", "failed_precondition"},
      {"[INVALID_CONFIG] SETTINGS_INVALID_JSON: models.json: key must be a string", 412, "failed_precondition",
       "failed_precondition"},
      {"user content cannot be empty", 400, "invalid_argument", "invalid_argument"},
      {"[STORAGE] [MODEL_NOT_CONFIGURED]", 500, "storage_error", "storage_error"},
  };
  for (const auto& c : cases) {
    auto h = classify_http_error(c.text);
    EXPECT_EQ(h.status, c.status) << c.text;
    EXPECT_EQ(h.code, c.http) << c.text;
    EXPECT_EQ(classify_connect_error(c.text).code, c.connect) << c.text;
    // An Error reads its kind once; its text stays as given, and the boundaries answer by the kind.
    const Error e{std::string(c.text)};
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.kind(), error_kind(c.text)) << c.text;
    EXPECT_EQ(http_error_class(e.kind()).status, c.status) << c.text;
    EXPECT_EQ(http_error_class(e.kind()).code, c.http) << c.text;
    EXPECT_EQ(connect_error_class(e.kind()).code, c.connect) << c.text;
  }
}

TEST(Error, Bodies) {
  EXPECT_EQ(rest_error_body("not_found", "[NOT_FOUND] x"),
            R"({"error":"not_found","message":"[NOT_FOUND] x","success":false})");
  EXPECT_EQ(rpc_error_body("unauthenticated", "authorization token invalid or missing"),
            R"({"code":"unauthenticated","message":"authorization token invalid or missing"})");
}

}  // namespace vq
