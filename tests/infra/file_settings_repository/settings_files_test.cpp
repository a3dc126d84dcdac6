// Settings and store writes replace their file whole or not at all: a write that fails partway
// (the disk filling up) leaves the file as it was and nothing else beside it.
#include "infra/file_settings_repository/settings_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Files bigger than `bytes` cannot be written while it lives; a write past it fails with EFBIG
// instead of killing the process.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit small = old_limit_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int) = SIG_DFL;
};

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(SettingsFiles, AWriteThatFailsPartwayLeavesThePreviousFileWholeAndNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const json&)> write;
  };
  const Case cases[] = {
      {"settings", vq::settings_files::write_json_file},
      {"store", vq::settings_files::write_storage_json},
  };
  // Far more than the limit below lets any file hold, while the previous file fits well within it.
  const json bigger = {{"providers", json::array({{{"name", "P1"}, {"note", std::string(16 * 1024, 'x')}}})}};
  const std::string previous = "{\n  \"providers\": [\n    {\n      \"name\": \"P0\"\n    }\n  ]\n}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vq::test::ScratchDir dir;
    const fs::path folder = dir.path() / "core";
    const fs::path file = folder / "models.json";
    vq::test::write_text(file, previous);
    std::string error;
    {
      FileSizeCap limit(4096);
      error = vq::test::error_of([&] { c.write(file, bigger); });
    }
    EXPECT_NE(error, "<no error>");
    // Byte for byte (and short in a failure's message: one byte more than the previous file).
    EXPECT_EQ(vq::test::read_text(file).substr(0, previous.size() + 1), previous);
    EXPECT_EQ(entries_of(folder), (std::set<std::string>{"models.json"}));

    // Once there is room again the same write goes through.
    c.write(file, bigger);
    EXPECT_EQ(json::parse(vq::test::read_text(file)), bigger);
    EXPECT_EQ(entries_of(folder), (std::set<std::string>{"models.json"}));
  }
}

}  // namespace
