#pragma once
// Small file helpers for the settings repository tests.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/text_files.hpp"

namespace vq::test {

inline nlohmann::json read_json(const std::filesystem::path& p) { return nlohmann::json::parse(read_text(p)); }
inline void write_json(const std::filesystem::path& p, const nlohmann::json& v) { write_text(p, v.dump(2)); }

}  // namespace vq::test
