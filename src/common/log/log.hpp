#pragma once
// Structured logging: an event has a level, a target (a module path such as
// "velquined_biz::chat_runtime::turn"), a fixed message and named fields.
//
//   vq::log::info("velquined_biz::chat_runtime::turn", "turn started",
//                 {{"session_id", session_id}, {"turn_id", turn_id}});
//
// Field values are held by reference until the event is known to pass the filter, so a
// disabled event costs one atomic load and a compare: no allocation, no formatting.
// Until a filter is installed (init_logging, ScopedCapture) every event is dropped.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/log/filter.hpp"

namespace vq::log {

// One field value, borrowed: strings must outlive the logging call (temporaries do).
class Value {
 public:
  enum class Kind : std::uint8_t { str, i64, u64, f64, boolean };

  Value(std::string_view s) noexcept : kind_(Kind::str), s_(s) {}
  Value(const char* s) noexcept : kind_(Kind::str), s_(s ? std::string_view(s) : std::string_view()) {}
  Value(const std::string& s) noexcept : kind_(Kind::str), s_(s) {}
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  Value(double d) noexcept : kind_(Kind::f64), d_(d) {}
  Value(float d) noexcept : kind_(Kind::f64), d_(d) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) noexcept : kind_(std::is_signed_v<T> ? Kind::i64 : Kind::u64) {
    if constexpr (std::is_signed_v<T>) {
      i_ = v;
    } else {
      u_ = v;
    }
  }

  Kind kind() const noexcept { return kind_; }
  // The text form used in log lines: strings as given, numbers in decimal, true/false.
  std::string to_string() const;
  std::string_view str() const noexcept { return kind_ == Kind::str ? s_ : std::string_view(); }

 private:
  Kind kind_;
  union {
    std::string_view s_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    bool b_;
  };
};

struct Field {
  std::string_view key;
  Value value;
};
using Fields = std::initializer_list<Field>;

namespace detail {
// Bits 0-2: the most verbose level any target may pass; bit 3: per-target directives exist.
inline std::atomic<std::uint8_t> g_gate{static_cast<std::uint8_t>(Level::off)};
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  const std::uint8_t gate = detail::g_gate.load(std::memory_order_relaxed);
  if (static_cast<std::uint8_t>(level) < (gate & 7u)) return false;
  if ((gate & 8u) == 0) return level != Level::off;
  return detail::enabled_slow(level, target);
}

// Writes one event to every installed output; callers normally go through the level functions.
void emit(Level level, std::string_view target, std::string_view message, Fields fields);

// Installs the process-wide filter (replacing the previous one).
void set_filter(Filter filter);
// A copy of the installed filter ("off" before any was installed).
Filter current_filter();

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::trace, target)) emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::debug, target)) emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::info, target)) emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::warn, target)) emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::error, target)) emit(Level::error, target, message, fields);
}

// `text` with every control character escaped (\n, \r, \t, else \u{hex}), as events write their
// texts: for the few lines written to standard error beside the log, so that outside text (a
// connector's message, an extension id, a failure text) cannot start a line of its own there.
std::string escape_controls(std::string_view text);

// "target: message key=value ...": strings that are empty or hold blanks, quotes, '=' or
// control characters are quoted with escapes, so one event always stays on one line and never
// carries raw control bytes (no terminal escapes from outside input).
std::string format_event(std::string_view target, std::string_view message, Fields fields);

}  // namespace vq::log
