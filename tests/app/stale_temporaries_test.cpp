// The start-up sweep of temporary files a killed daemon left behind: which names count, where
// they are looked for, and what is never touched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/stale_temporaries.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

namespace fs = std::filesystem;

TEST(StaleTemporaries, UploadNames) {
  struct Case {
    const char* name;
    bool stale;
  };
  for (const Case& c : std::vector<Case>{
           {".upload-AbC123", true},
           {".upload-000000", true},
           {".upload-AbC12", false},
           {".upload-AbC1234", false},
           {".upload-AbC12.", false},
           {"upload-AbC123", false},
           {".upload-Ab/123", false},
           {"att_0000018c2f3a0001", false},
           {".att_0000018c2f3a0001.json", false},
       })
    EXPECT_EQ(is_stale_upload_name(c.name), c.stale) << c.name;
}

TEST(StaleTemporaries, SweptFromTheirFoldersOnly) {
  test::ScratchDir dir;
  const fs::path data = dir.path();
  const std::vector<std::string> settings_stale = {"models.json.tmp", "core/.tools.json.txn.42.1234567"};
  const std::vector<std::string> attachment_stale = {"attachments/.upload-AbC123",
                                                     "attachments/.att_0000018c2f3a0001.json.tmp"};
  const std::vector<std::string> kept = {
      "core/notes.tmp.json", "attachments/att_0000018c2f3a0001", "attachments/.att_0000018c2f3a0001.json",
      ".upload-AbC123",  // an upload temporary is only ever made in the attachment store
      "attachments/sub/.upload-AbC123", "outside.txt"};
  // Uploads of the running process: written after it started.
  const std::vector<std::string> in_progress = {"attachments/.upload-Live01", "attachments/.att_live.json.tmp"};
  const auto started = std::chrono::system_clock::now();
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (const auto& group : {settings_stale, attachment_stale, kept})
    for (const auto& name : group) {
      test::write_text(data / name, "x");
      fs::last_write_time(data / name, earlier);
    }
  for (const auto& name : in_progress) {
    test::write_text(data / name, "x");
    fs::last_write_time(data / name, later);
  }
  // A link with a stale name is left alone, and so is what it points at.
  fs::create_symlink(data / "outside.txt", data / "attachments" / ".upload-Link00");

  // Before readiness: the settings folders only.
  EXPECT_EQ(remove_stale_temporaries(data), settings_stale.size());
  for (const auto& name : settings_stale) EXPECT_FALSE(fs::exists(data / name)) << name;
  for (const auto& name : attachment_stale) EXPECT_TRUE(fs::exists(data / name)) << name;
  // After readiness: the attachment store, sparing what this process wrote.
  EXPECT_EQ(remove_stale_attachment_temporaries(data, started), attachment_stale.size());
  for (const auto& name : attachment_stale) EXPECT_FALSE(fs::exists(data / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
  for (const auto& name : in_progress) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_TRUE(fs::is_symlink(data / "attachments" / ".upload-Link00"));
  EXPECT_EQ(remove_stale_temporaries(data), 0u);
  EXPECT_EQ(remove_stale_attachment_temporaries(data, started), 0u);
  // No attachment store yet: nothing to do, no failure.
  test::ScratchDir empty;
  EXPECT_EQ(remove_stale_temporaries(empty.path()), 0u);
  EXPECT_EQ(remove_stale_attachment_temporaries(empty.path(), started), 0u);
}

// File times come from a coarser clock than the readiness instant: an upload begun just after
// readiness may carry a time slightly before it and must survive the sweep.
TEST(StaleTemporaries, UploadsTimedJustBeforeTheStartAreSpared) {
  using namespace std::chrono_literals;
  test::ScratchDir dir;
  const fs::path attachments = dir.path() / "attachments";
  const auto started = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::chrono::system_clock::duration before_start;
    bool swept;
  };
  const std::vector<Case> cases = {
      {".upload-Tick01", 5ms, false},
      {".upload-Tick02", kStaleTemporaryMargin - 1ms, false},
      {".att_tick.json.tmp", 1s, false},
      {".upload-Old001", kStaleTemporaryMargin + 1s, true},
      {".upload-Old002", 1h, true},
  };
  for (const Case& c : cases) {
    test::write_text(attachments / c.name, "x");
    fs::last_write_time(attachments / c.name, std::chrono::file_clock::from_sys(started - c.before_start));
  }
  std::size_t swept = 0;
  for (const Case& c : cases) swept += c.swept ? 1 : 0;
  EXPECT_EQ(remove_stale_attachment_temporaries(dir.path(), started), swept);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(attachments / c.name), !c.swept) << c.name;
}

}  // namespace
}  // namespace vq::app
