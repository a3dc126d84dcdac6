#pragma once
// The argument conventions every file operation shares, and what the model is told about
// each file tool: its parameter schema. A missing key and a JSON null are alike unless said.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/tool/tool_output.hpp"

namespace vq::tool::files {

// A value read from the arguments, or the failed output refusing it.
template <class T>
using ArgResult = std::variant<T, ToolOutput>;

// The failed output of a file operation: the message with an empty object as value.
ToolOutput file_failure(std::string message);
// A successful output carrying `value` (an object).
ToolOutput file_success(nlohmann::json value);

// The refusal of a resolved path that is not a regular file, none for one that is: something that
// is there but no file says what it is ("Error: '<requested>' is a FIFO, not a regular file."),
// anything else (nothing there, a folder) is "Error: File not found: '<requested>'.". Never opens it.
std::optional<ToolOutput> refuse_unless_regular_file(const std::filesystem::path& resolved, std::string_view requested);

// `path` that must be a string not blank after trimming; the untrimmed text is returned.
// Otherwise "Error: Missing required parameter 'path'.".
ArgResult<std::string> required_path(const nlohmann::json& args);
// `path` of the listing tools: "." when blank or not a string.
std::string optional_path(const nlohmann::json& args);
// An integer in 1..max, `fallback` when absent or null. Not an integer (or negative):
// "Error: numeric parameter must be an integer."; 0 or above max:
// "Error: numeric parameter must be in 1..<max>.".
ArgResult<std::uint64_t> bounded_integer(const nlohmann::json& args, std::string_view key, std::uint64_t max,
                                         std::uint64_t fallback);
// Only JSON true or false count; anything else is absent.
std::optional<bool> optional_bool(const nlohmann::json& args, std::string_view key);
// The snake_case key when it holds a string, else the camelCase key when it does, else none.
std::optional<std::string> dual_key_text(const nlohmann::json& args, std::string_view snake_key,
                                         std::string_view camel_key);
// True when the key is present and not null.
bool has_value(const nlohmann::json& args, std::string_view key);

inline constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kReadLimitMax = 1000;
inline constexpr std::uint64_t kReadLimitDefault = 200;
inline constexpr std::uint64_t kGrepLimitMax = 500;
inline constexpr std::uint64_t kGrepLimitDefault = 200;

// The parameter schema of a file tool id (alias ids too); {"type": "object"} for any other.
nlohmann::json file_tool_parameters_schema(std::string_view tool_id);

}  // namespace vq::tool::files
