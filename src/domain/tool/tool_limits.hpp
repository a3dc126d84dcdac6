#pragma once
// How long a tool may run and how much of its result the chat shows inline, as read from
// `tools.json` in the core folder. Every problem with the file is reported as one line
// beginning "[tool_limits]" and then ignored: the limits are always complete.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vq {

struct ToolLimits {
  static constexpr std::uint64_t kDefaultTimeoutMs = 120000;
  static constexpr std::uint64_t kMaxTimeoutMs = 600000;
  static constexpr std::uint64_t kDefaultPreviewLines = 20;
  static constexpr std::uint64_t kMaxPreviewLines = 200;
  static constexpr std::uint64_t kDefaultInlineMaxBytes = 4096;
  static constexpr std::uint64_t kMaxInlineMaxBytes = 12288;

  std::uint64_t default_timeout_ms = kDefaultTimeoutMs;
  std::uint64_t max_timeout_ms = kMaxTimeoutMs;
  // Per-tool time-outs, keyed by tool id exactly as written in the file.
  std::map<std::string, std::uint64_t> tools;
  std::uint64_t result_preview_lines = kDefaultPreviewLines;
  std::uint64_t result_inline_max_bytes = kDefaultInlineMaxBytes;
  friend bool operator==(const ToolLimits&, const ToolLimits&) = default;
};

// Receives each "[tool_limits]" line (without a line end).
using ToolLimitsReport = std::function<void(const std::string& line)>;

// The file written when none exists: default and maximum time-outs and an empty "tools".
nlohmann::json default_tool_limits_document();

// Applies the values of a parsed `tools.json` onto `limits`; `path` names the file in the
// report lines.
void parse_tool_limits(ToolLimits& limits, const nlohmann::json& document, const std::filesystem::path& path,
                       const ToolLimitsReport& report);

// The time-out of one tool: its own entry, the other spelling of shell.run, else the default.
std::uint64_t tool_timeout_ms(const ToolLimits& limits, std::string_view tool_id);
// tool_timeout_ms plus one second of grace, saturating.
std::uint64_t tool_execution_limit_ms(const ToolLimits& limits, std::string_view tool_id);

}  // namespace vq
