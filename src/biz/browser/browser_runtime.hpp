#pragma once
// The browser the agent drives (the relay or the built-in bridge), as the HTTP faces ask it
// for its targets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"

namespace vq::browser {

// One page of a connected browser.
struct BrowserTargetRecord {
  std::string session_id;
  std::string url;
  std::string title;
  std::optional<std::string> tab_id;
  std::optional<std::string> proxy_label;
  std::optional<std::string> driver;
  std::optional<std::string> connection_id;
  std::optional<std::string> browser_name;
  bool passkey_supported = false;
  std::optional<std::int64_t> updated_at_unix_ms;
};

class BrowserRuntime {
 public:
  virtual ~BrowserRuntime() = default;
  // The current target of the session (of no particular session when none is given).
  virtual rt::Task<std::optional<BrowserTargetRecord>> browser_session_status(std::optional<std::string> session_id) = 0;
  // The targets of the connected browsers, in order.
  virtual rt::Task<std::vector<BrowserTargetRecord>> list_browser_targets() = 0;
};

}  // namespace vq::browser
