#pragma once
// Loading the tool limits: `tools.json` in the core folder (created with defaults when it is
// missing) and the VELQUINE_TOOL_TIMEOUT_MS override. Start-up loads them once for the
// services it wires; the process-wide cell loads them again on its own first use. Nothing
// rereads the file afterwards.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "domain/tool/tool_limits.hpp"

namespace vq::tool {

inline constexpr const char* kToolTimeoutEnv = "VELQUINE_TOOL_TIMEOUT_MS";

// Loads from `data_dir`/core/tools.json with `env_timeout` as the variable's value (none:
// unset). Never fails; every problem is one report line.
ToolLimits load_tool_limits(const std::filesystem::path& data_dir, const std::optional<std::string>& env_timeout,
                            const ToolLimitsReport& report);
// The same for the process: its data directory and environment, lines on standard error.
ToolLimits load_tool_limits();
// The process-wide limits, loaded by the first caller (concurrent first callers wait).
std::shared_ptr<const ToolLimits> global_tool_limits();

}  // namespace vq::tool
