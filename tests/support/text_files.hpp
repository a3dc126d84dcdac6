#pragma once
// Reading and writing whole files in tests (binary, no newline translation).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vq::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders and replaces the file with `text`.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace vq::test
