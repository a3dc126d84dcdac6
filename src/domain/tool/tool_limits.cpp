#include "domain/tool/tool_limits.hpp"

#include <limits>
#include <optional>

#include "common/json/writer.hpp"
#include "common/util/unicode.hpp"

namespace vq {

namespace {

constexpr std::string_view kShellRunColon = "@velquine.core:shell.run";
constexpr std::string_view kShellRunSlash = "@velquine/core/shell.run";

std::optional<std::uint64_t> as_unsigned(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool in_bounds(const std::optional<std::uint64_t>& v, std::uint64_t max) { return v && *v >= 1 && *v <= max; }

// A bounded setting: absent or null gives the default; an out-of-range value is reported
// and gives the default. `unit` follows the default in the report ("ms" or "").
std::uint64_t bounded_setting(const nlohmann::json& document, const char* key, std::uint64_t fallback,
                              std::uint64_t max, std::string_view unit, const ToolLimitsReport& report) {
  auto it = document.find(key);
  if (it == document.end() || it->is_null()) return fallback;
  const auto value = as_unsigned(*it);
  if (in_bounds(value, max)) return *value;
  report("[tool_limits] ignoring invalid '" + std::string(key) + "'=" + json::dump(*it) + "; using " +
         std::to_string(fallback) + std::string(unit) + " (allowed 1..=" + std::to_string(max) + ")");
  return fallback;
}

}  // namespace

nlohmann::json default_tool_limits_document() {
  return nlohmann::json{{"default_timeout_ms", ToolLimits::kDefaultTimeoutMs},
                        {"max_timeout_ms", ToolLimits::kMaxTimeoutMs},
                        {"tools", nlohmann::json::object()}};
}

void parse_tool_limits(ToolLimits& limits, const nlohmann::json& document, const std::filesystem::path& path,
                       const ToolLimitsReport& report) {
  if (!document.is_object()) {
    report("[tool_limits] ignoring " + path.string() + ": expected a JSON object");
    return;
  }
  limits.max_timeout_ms = bounded_setting(document, "max_timeout_ms", ToolLimits::kMaxTimeoutMs,
                                          ToolLimits::kMaxTimeoutMs, "ms", report);
  // An absent default stays at its own default even above a smaller maximum.
  limits.default_timeout_ms = bounded_setting(document, "default_timeout_ms", ToolLimits::kDefaultTimeoutMs,
                                              limits.max_timeout_ms, "ms", report);

  limits.tools.clear();
  auto tools = document.find("tools");
  if (tools != document.end() && !tools->is_null()) {
    if (!tools->is_object()) {
      report("[tool_limits] ignoring invalid 'tools'=" + json::dump(*tools) + ": expected an object");
    } else {
      for (const auto& [key, value] : tools->items()) {
        if (trim(key).empty()) {
          report("[tool_limits] ignoring tool limit with empty tool name");
          continue;
        }
        const auto ms = as_unsigned(value);
        if (!in_bounds(ms, limits.max_timeout_ms)) {
          report("[tool_limits] ignoring invalid tools['" + key + "']=" + json::dump(value) + "; allowed 1..=" +
                 std::to_string(limits.max_timeout_ms));
          continue;
        }
        limits.tools.emplace(key, *ms);
      }
    }
  }
  // Older daemons wrote shell.run's default as its own entry; such a file means "defaults".
  if (limits.tools.size() == 1 && limits.max_timeout_ms == ToolLimits::kMaxTimeoutMs &&
      limits.default_timeout_ms == ToolLimits::kDefaultTimeoutMs) {
    const auto& [key, value] = *limits.tools.begin();
    if ((key == kShellRunColon || key == kShellRunSlash) && value == ToolLimits::kDefaultTimeoutMs) {
      limits.tools.clear();
    }
  }

  limits.result_preview_lines = bounded_setting(document, "result_preview_lines", ToolLimits::kDefaultPreviewLines,
                                                ToolLimits::kMaxPreviewLines, "", report);
  limits.result_inline_max_bytes =
      bounded_setting(document, "result_inline_max_bytes", ToolLimits::kDefaultInlineMaxBytes,
                      ToolLimits::kMaxInlineMaxBytes, "", report);
}

std::uint64_t tool_timeout_ms(const ToolLimits& limits, std::string_view tool_id) {
  const auto find = [&](std::string_view id) -> std::optional<std::uint64_t> {
    auto it = limits.tools.find(std::string(id));
    if (it == limits.tools.end()) return std::nullopt;
    return it->second;
  };
  if (auto own = find(tool_id)) return *own;
  if (tool_id == kShellRunColon) {
    if (auto other = find(kShellRunSlash)) return *other;
  } else if (tool_id == kShellRunSlash) {
    if (auto other = find(kShellRunColon)) return *other;
  }
  return limits.default_timeout_ms;
}

std::uint64_t tool_execution_limit_ms(const ToolLimits& limits, std::string_view tool_id) {
  const std::uint64_t timeout = tool_timeout_ms(limits, tool_id);
  constexpr std::uint64_t kGraceMs = 1000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return timeout > kMax - kGraceMs ? kMax : timeout + kGraceMs;
}

}  // namespace vq
