#pragma once
// Test aid: records the events logged while it lives, under its own filter.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log.hpp"

namespace vq::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values in their text form

  // The value of the first field named `key`, or "" when absent.
  std::string field(std::string_view key) const;
};

// Process-wide while alive: installs `filter_spec` (default: everything) and restores the
// previous filter on destruction. Do not nest.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter_spec = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message`.
  std::vector<CapturedEvent> find(std::string_view message) const;

  void record(CapturedEvent event);

 private:
  Filter previous_;
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

}  // namespace vq::log
