#pragma once
// File and JSON helpers shared by the settings repository's parts.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vq::settings_files {

// A generic JSON value from text; throws vq::Error with the reader's text ("expected value
// at line 1 column 2").
nlohmann::json parse_json(std::string_view text);
// The JSON at `path`, or nullopt when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_json_lenient(const std::filesystem::path& path);

bool is_regular_file(const std::filesystem::path& path);

// Pretty-printed (two-space) settings write through the hidden temporary, mode 0600.
// "failed to encode <path>: <error>" or the atomic write's failure.
void write_json_file(const std::filesystem::path& path, const nlohmann::json& value);
// Pretty-printed write of a plain JSON store through a "<name>.<unique>.json.tmp".
void write_storage_json(const std::filesystem::path& path, const nlohmann::json& value);

// A JSON string value trimmed of Unicode white space; "" for anything else.
std::string trimmed_string(const nlohmann::json& value);

}  // namespace vq::settings_files
