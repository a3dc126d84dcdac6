#include "open/http/server/auth.hpp"

#include "common/error.hpp"
#include "common/util/compare.hpp"
#include "common/util/unicode.hpp"
#include "open/http/server/router_replies.hpp"

#include <cstdlib>
#include <mutex>

namespace vq::http {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool same(std::string_view presented, const std::string& expected) noexcept {
  return constant_time_equals(presented, expected);
}

}  // namespace

std::optional<std::string> load_expected_auth_token() {
  auto value = env_text("VELQUINE_AUTH_TOKEN");
  if (!value) value = env_text("VELQUINE_DAEMON_TOKEN");
  if (!value) return std::nullopt;
  const auto trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

std::optional<std::string>& expected_token_cell() {
  static std::optional<std::string> token = load_expected_auth_token();
  return token;
}

}  // namespace

const std::optional<std::string>& expected_auth_token() { return expected_token_cell(); }

void reload_expected_auth_token() { expected_token_cell() = load_expected_auth_token(); }

namespace {

bool presents(const std::string& expected, const Headers& headers, const QueryMap& query, bool cookies) {
  if (auto v = headers.get("authorization"); v && is_visible_text(*v)) {
    std::string_view value = *v;
    if (value.starts_with("Bearer ")) value.remove_prefix(7);
    if (same(trim(value), expected)) return true;
  }
  auto direct = headers.get("x-auth-token");
  if (!direct) direct = headers.get("x-vault-token");
  if (direct && is_visible_text(*direct) && same(trim(*direct), expected)) return true;
  if (auto v = headers.get("cookie"); cookies && v && is_visible_text(*v)) {
    std::string_view rest = *v;
    for (;;) {
      const auto semi = rest.find(';');
      auto piece = trim(rest.substr(0, semi));
      if (const auto eq = piece.find('='); eq != std::string_view::npos) piece = piece.substr(eq + 1);
      piece = trim(piece);
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
      if (same(piece, expected)) return true;
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  if (auto it = query.find("token"); it != query.end() && same(trim(it->second), expected)) return true;
  return false;
}

}  // namespace

bool presents_token(const std::string& expected, const Headers& headers, const QueryMap& query) {
  return presents(expected, headers, query, true);
}

bool presents_explicit_token(const std::string& expected, const Headers& headers, const QueryMap& query) {
  return presents(expected, headers, query, false);
}

bool check_request_token(const std::optional<std::string>& expected, const Headers& headers, const QueryMap& query) {
  return !expected || presents_token(*expected, headers, query);
}

bool check_request_token(const Headers& headers, const QueryMap& query) {
  return check_request_token(expected_auth_token(), headers, query);
}

std::optional<Response> require_auth_token(const Headers& headers, const QueryMap& query) {
  if (check_request_token(headers, query)) return std::nullopt;
  return token_refused_response();
}

Response token_refused_response() {
  return json_text_response(401, rest_error_body("unauthorized", kTokenRefusedMessage));
}

bool url_token_counts(std::string_view method) noexcept { return method == "GET" || method == "HEAD"; }

QueryMap token_query(const Request& req) { return url_token_counts(req.method) ? req.query() : QueryMap{}; }

bool request_presents_token(const std::optional<std::string>& expected, const Request& req, bool cookie_may_vouch) {
  if (!expected) return true;
  if (presents_explicit_token(*expected, req.headers, token_query(req))) return true;
  if (!cookie_may_vouch) return false;
  Headers cookie_only;
  if (auto cookie = req.headers.get("cookie")) cookie_only.add("cookie", std::string(*cookie));
  return presents_token(*expected, cookie_only, {});
}

}  // namespace vq::http
