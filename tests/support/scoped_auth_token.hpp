#pragma once
// The daemon's API token for the rest of a scope (none: no token expected): the environment
// and the process-wide token read from it, both put back at the end, so suites that serve with
// different tokens share one run of their test executable.
#include <optional>
#include <string>

#include "open/http/server/auth.hpp"
#include "support/scoped_env.hpp"

namespace vq::test {

class ScopedAuthToken {
 public:
  explicit ScopedAuthToken(const std::optional<std::string>& token)
  {
    auth_.emplace("VELQUINE_AUTH_TOKEN", token);
    daemon_.emplace("VELQUINE_DAEMON_TOKEN", std::nullopt);
    http::reload_expected_auth_token();
  }
  ~ScopedAuthToken() {
    daemon_.reset();
    auth_.reset();
    http::reload_expected_auth_token();
  }
  ScopedAuthToken(const ScopedAuthToken&) = delete;
  ScopedAuthToken& operator=(const ScopedAuthToken&) = delete;

 private:
  std::optional<ScopedEnv> auth_;
  std::optional<ScopedEnv> daemon_;
};

}  // namespace vq::test
