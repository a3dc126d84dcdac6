// Images a file read shows the model: read only from inside the turn's roots, proven to be the
// file the path named, unchanged while read, and recognised by their content.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "biz/chat/tool_images.hpp"
#include "common/util/digest.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_images.hpp"
#include "support/text_files.hpp"

namespace vq::chat {
namespace {

namespace fs = std::filesystem;

std::string failure_of(const std::string& path, const TurnImageRoots& roots) {
  try {
    check_turn_image_file(path, roots);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TurnImageFile, ReadsOnlyTheFileThePathResolvedTo) {
  test::ScratchDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  const fs::path shared = fs::canonical(dir.path()) / "shared";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  const std::string png = test::make_test_image(".png", 8, 6, 3, test::ImageFill::noise);
  test::write_text(ws / "pics" / "a.png", png);
  test::write_text(shared / "s.png", png);
  test::write_text(outside / "o.png", png);
  test::write_text(ws / "notes.txt", "not an image");
  fs::create_directories(ws / "folder.png");
  fs::create_symlink(outside / "o.png", ws / "link.png");
  ASSERT_EQ(::mkfifo((ws / "pipe.png").c_str(), 0600), 0);
  const TurnImageRoots roots{ws, shared};

  // Found the way a file tool finds it: relative to the workspace, not to the daemon's folder.
  const std::vector<std::string> found = {"pics/a.png", (ws / "pics" / "a.png").string(), (shared / "s.png").string()};
  for (const std::string& path : found) {
    SCOPED_TRACE(path);
    const TurnImageFile image = check_turn_image_file(path, roots);
    EXPECT_EQ(image.bytes, png);
    EXPECT_EQ(image.kind, ImageKind::png);
    EXPECT_EQ(image.sha256, sha256_hex(png));
  }

  struct Case {
    std::string path;
    std::string failure;  // contained in the message
  };
  const Case refused[] = {
      {(outside / "o.png").string(), "outside"},
      {"link.png", "escapes the sandbox"},
      {"notes.txt", "unsupported or invalid image"},
      {"folder.png", "image is no longer a regular file"},
      {"pipe.png", "image is no longer a regular file"},
      {"missing.png", "cannot read image"},
  };
  for (const Case& c : refused) {
    const std::string failure = failure_of(c.path, roots);
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.path << ": " << failure;
  }
}

// Between the path's resolution and the read, a folder on the path is replaced by a link to
// another folder holding a file of the same name: what the resolver found is gone, and the
// other file is not read in its place.
TEST(TurnImageFile, AFolderSwappedForALinkAfterResolutionIsRefused) {
  test::ScratchDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path ws = base / "ws";
  const std::string png = test::make_test_image(".png", 8, 6, 3, test::ImageFill::noise);
  test::write_text(ws / "pics" / "a.png", png);
  test::write_text(base / "elsewhere" / "pics" / "a.png", png);
  test::write_text(base / "elsewhere" / "ws" / "pics" / "a.png", png);
  const fs::path resolved = ws / "pics" / "a.png";
  ASSERT_EQ(read_resolved_turn_image(resolved).bytes, png);

  struct Swap {
    fs::path folder;  // replaced by a link to `target`
    fs::path target;
  };
  for (const Swap& swap : {Swap{ws / "pics", base / "elsewhere" / "pics"}, Swap{ws, base / "elsewhere" / "ws"}}) {
    SCOPED_TRACE(swap.folder.string());
    fs::rename(swap.folder, base / "moved");
    fs::create_symlink(swap.target, swap.folder);
    std::string failure;
    try {
      read_resolved_turn_image(resolved);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "image path changed after it was resolved");
    fs::remove(swap.folder);
    fs::rename(base / "moved", swap.folder);
  }
}

// A file whose content is not what its size said when it was opened changed while it was read
// (a file of /proc reports no size and has content).
TEST(TurnImageFile, AFileThatChangesWhileReadIsRefused) {
  const TurnImageRoots roots{fs::path("/proc/self"), std::nullopt};
  EXPECT_EQ(failure_of("status", roots), "image changed after it was read");
}

TEST(TurnImageFile, TheModelMessageHoldsOnlyTheImagesThatPassed) {
  test::ScratchDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  const std::string png = test::make_test_image(".png", 8, 6, 3, test::ImageFill::noise);
  test::write_text(ws / "a.png", png);
  test::write_text(dir / "o.png", png);
  const std::vector<ToolImageSource> sources = {{"a.png", "a.png"}, {"o.png", (dir / "o.png").string()}};

  const auto message = tool_image_message(sources, TurnImageRoots{ws, std::nullopt});
  ASSERT_TRUE(message);
  ASSERT_EQ(message->images.size(), 1u);
  EXPECT_EQ(message->content, R"([Tool Image Attachment(s) from file.hash_read: ["a.png"]])");
  // Without a workspace nothing is read.
  EXPECT_FALSE(tool_image_message(sources, std::nullopt));
}

}  // namespace
}  // namespace vq::chat
