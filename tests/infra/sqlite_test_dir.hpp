#pragma once
// A scratch directory per test with string paths, as the stores take them.
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.hpp"

namespace vq::testing {

class SqliteTestDir {
 public:
  std::string path() const { return dir_.path().string(); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

 private:
  vq::test::ScratchDir dir_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace vq::testing
