#include "common/log/filter.hpp"

#include <algorithm>

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = ascii_lower(s);  // level words are ASCII
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error" || lower == "err" || lower == "critical") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  // Span and field selectors ("target[span{field}]") are not supported: refuse rather than guess.
  return !t.empty() && t.find_first_of("[]{}= \t") == std::string_view::npos;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::off: return "off";
  }
  return "off";
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  bool any = false;
  while (true) {
    const std::size_t comma = spec.find(',');
    const std::string_view item = trim_ascii(spec.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(item)) {
          f.default_ = *lvl;
        } else if (valid_target(item)) {
          f.directives_.push_back({std::string(item), Level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim_ascii(item.substr(0, eq));
        const auto lvl = parse_level(trim_ascii(item.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // A later directive for the same target replaces an earlier one.
  std::vector<Directive> unique;
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it)
    if (std::none_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; }))
      unique.push_back(std::move(*it));
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return Filter(Level::info);
  if (auto f = parse(value)) return std::move(*f);
  return Filter(Level::info);
}

Level Filter::level_for(std::string_view target) const noexcept {
  for (const auto& d : directives_)
    if (target.substr(0, d.target.size()) == d.target) return d.level;
  return default_;
}

Level Filter::most_verbose() const noexcept {
  Level best = default_;
  for (const auto& d : directives_)
    if (d.level < best) best = d.level;
  return best;
}

}  // namespace vq::log
