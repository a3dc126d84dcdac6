// The one rule of the folders a call may reach: never one that holds the data directory; one
// inside it only where the door allows; a team's folder only in the form the team API stores.
#include "common/fs/reach.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_dir.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

TEST(Reach, NoFolderThatHoldsTheDataDirectory) {
  test::ScratchDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  const fs::path data = base / "home" / "data";
  fs::create_directories(data / "core");
  fs::create_directories(base / "home" / "work");
  fs::create_directory_symlink(base / "home", base / "link_to_home");
  fs::create_directory_symlink(base / "home" / "work", base / "link_to_work");
  const struct {
    fs::path folder;
    std::optional<fs::path> allowed;  // reachable_folder with inside allowed
    std::optional<fs::path> refused;  // with inside refused
    std::optional<fs::path> stored;   // outside_asset_folder
    bool holds;
  } rows[] = {
      {"/", std::nullopt, std::nullopt, std::nullopt, true},
      {base / "home", std::nullopt, std::nullopt, std::nullopt, true},
      {base / "link_to_home", std::nullopt, std::nullopt, std::nullopt, true},
      {data, std::nullopt, std::nullopt, std::nullopt, true},
      {data / "core", data / "core", std::nullopt, std::nullopt, false},
      {base / "home" / "work", base / "home" / "work", base / "home" / "work", base / "home" / "work", false},
      // A link is followed, but the team API never stores one.
      {base / "link_to_work", base / "home" / "work", base / "home" / "work", std::nullopt, false},
      {base / "home" / "work" / "..", std::nullopt, std::nullopt, std::nullopt, true},
      {base / "gone", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(reachable_folder(r.folder, data, InsideDataDir::allowed), r.allowed) << r.folder;
    EXPECT_EQ(reachable_folder(r.folder, data, InsideDataDir::refused), r.refused) << r.folder;
    EXPECT_EQ(outside_asset_folder(r.folder.string(), data), r.stored) << r.folder;
    EXPECT_EQ(holds_data_dir(r.folder, data), r.holds) << r.folder;
  }
  EXPECT_EQ(outside_asset_folder("home/work", data), std::nullopt);
  EXPECT_EQ(reachable_folder(fs::path(), data, InsideDataDir::allowed), std::nullopt);
}

}  // namespace
}  // namespace vq
