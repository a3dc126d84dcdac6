#pragma once
// Argument rules of the shell tool shared by its faces (and by the shell task executor).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "domain/tool/tool_output.hpp"

namespace vq::tool::shell {

// PATH for every shell command: the daemon's, NVM_BIN, the usual per-user tool folders, then
// the system's; existing directories only, first occurrence kept.
std::string shell_path_env();
// "timeout_ms": absent -> default; 0 and non-integers refused with their messages; clamped to
// 1..limit.
std::variant<std::uint64_t, std::string> parse_shell_timeout_ms(const nlohmann::json& args, std::uint64_t default_ms,
                                                                std::uint64_t limit_ms);
// The first of "command", "cmd", "script", "raw" present; refused unless a non-blank string.
std::variant<std::string, ToolOutput> read_command(const nlohmann::json& args);
// "cwd" against the workspace and the shared asset directory.
std::variant<std::filesystem::path, ToolOutput> resolve_cwd(const nlohmann::json& args,
                                                            const std::filesystem::path& workspace,
                                                            const std::optional<std::filesystem::path>& shared);

}  // namespace vq::tool::shell
