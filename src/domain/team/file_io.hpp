#pragma once
// Whole-file reads and atomic JSON writes for the team modules.
#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/fs/read_file.hpp"

namespace vq::team {

// Reads the whole file, at most `limit` bytes of it (kConfigReadBound for team.json and
// agent.json). Throws vq::Error "failed to read <path>: <reason>" ("File too large" past it).
std::string read_text_file(const std::filesystem::path& path, std::size_t limit);
// Parses JSON text read from `path`. Throws vq::Error "failed to parse <path>: <reason>".
nlohmann::json parse_json_file_text(const std::filesystem::path& path, const std::string& text);
// Writes the value pretty-printed (two-space indent) through a temporary file beside
// the target, synced, then renamed over it. Throws vq::Error on failure.
void write_json_file_atomic(const std::filesystem::path& path, const nlohmann::json& value);

}  // namespace vq::team
