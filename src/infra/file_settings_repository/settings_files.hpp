#pragma once
// File and JSON helpers shared by the settings repository's parts.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vq::settings_files {

// Whole contents of a file; nullopt with `ec` set on failure (ENOENT for a missing file).
std::optional<std::string> read_bytes(const std::filesystem::path& path, std::error_code& ec);
// The JSON at `path`, or nullopt when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_json_lenient(const std::filesystem::path& path);

bool is_regular_file(const std::filesystem::path& path);

// Pretty-printed (two-space) settings write through the hidden temporary, mode 0600.
// "failed to encode <path>: <error>" or the atomic write's failure.
void write_json_file(const std::filesystem::path& path, const nlohmann::json& value);
// Pretty-printed write of a plain JSON store through "<name>.json.tmp".
void write_storage_json(const std::filesystem::path& path, const nlohmann::json& value);

// The JSON library's message without its "[json.exception...] " prefix and without the
// quoted input of a parse error.
std::string json_error_text(const std::exception& e);

// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view text);
// trim() of a JSON string value; "" for anything else.
std::string trimmed_string(const nlohmann::json& value);

std::string errno_text(int err);

}  // namespace vq::settings_files
