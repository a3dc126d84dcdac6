#pragma once
// Which events pass: a default level plus per-target levels, as read from the log-filter variable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view level_name(Level level) noexcept;

// Directives separated by commas: "info,velquined_biz::chat_runtime=debug".
//   LEVEL          the default level for targets that no directive names
//   TARGET=LEVEL   events whose target starts with TARGET use LEVEL; the longest such TARGET wins
//   TARGET         same as TARGET=trace
// Levels (any case): trace, debug, info, warn (or warning), error (or err, critical), off.
// Without a default directive the default is info. Blank directives are skipped.
class Filter {
 public:
  struct Directive {
    std::string target;
    Level level;
  };

  Filter() = default;
  explicit Filter(Level default_level) : default_(default_level) {}

  // nullopt when any directive is malformed, or when there is no directive at all.
  static std::optional<Filter> parse(std::string_view spec);
  // The filter for a raw variable value: unset (nullptr), not UTF-8 or unparsable gives "info".
  static Filter from_env_value(const char* value);

  Level level_for(std::string_view target) const noexcept;
  bool enabled(Level level, std::string_view target) const noexcept {
    const Level min = level_for(target);
    return min != Level::off && level >= min;
  }
  // The lowest level that any target can pass (off when none can).
  Level most_verbose() const noexcept;
  bool has_target_directives() const noexcept { return !directives_.empty(); }
  Level default_level() const noexcept { return default_; }
  // Ordered from the longest target to the shortest.
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  Level default_ = Level::info;
  std::vector<Directive> directives_;
};

}  // namespace vq::log
