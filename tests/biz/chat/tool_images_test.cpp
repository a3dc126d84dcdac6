// Images a file read shows the model: read only from inside the turn's roots, proven to be the
// file the path named, unchanged while read, and recognised by their content.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "biz/chat/tool_images.hpp"
#include "common/util/base64.hpp"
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

// Pictures of MCP tool results are taken out of ok results only, each leaving a note; what is
// not a decodable picture stays as it was.
TEST(InlineToolImages, AreTakenFromOkMcpResultsAndPreparedForTheModel) {
  const std::string png = test::make_test_image(".png", 8, 6, 3, test::ImageFill::noise);
  const std::string encoded = base64_encode(png);
  const nlohmann::json value = {
      {"content",
       {{{"type", "text"}, {"text", "shot"}},
        {{"type", "image"}, {"data", encoded}, {"mimeType", "image/png"}},
        {{"type", "image"}, {"data", "%%not base64%%"}, {"mimeType", "image/png"}},
        {{"type", "audio"}, {"data", encoded}, {"mimeType", "audio/wav"}},
        {{"type", "image"}, {"data", base64_encode("not a picture")}}}},
      {"structuredContent",
       {{"data", encoded},
        {"content", {{{"type", "image"}, {"data", encoded}}, {{"type", "image"}, {"data", base64_encode("other")}}}}}}};

  struct Case {
    const char* tool;
    bool ok;
  };
  for (const Case& c : {Case{"@velquine.core:file.read", true}, Case{"mcp__fs__shot", false}}) {
    SCOPED_TRACE(c.tool);
    ToolOutput output{std::nullopt, value, c.ok};
    EXPECT_TRUE(take_mcp_tool_images(c.tool, output).empty());
    EXPECT_EQ(output.value, value);
  }

  ToolOutput output{std::nullopt, value, true};
  const std::vector<InlineToolImage> taken = take_mcp_tool_images("mcp__fs__shot", output);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].tool_id, "mcp__fs__shot");
  EXPECT_EQ(taken[0].bytes, png);
  EXPECT_EQ(taken[1].bytes, "not a picture");
  nlohmann::json expected = value;
  expected["content"][1]["data"] = "[image/png, " + std::to_string(png.size()) + " bytes: attached as an image]";
  expected["content"][4]["data"] = "[image, 13 bytes: attached as an image]";
  // A copy of a taken picture in the structured content goes too; anything else there stays.
  expected["structuredContent"]["content"][0]["data"] = expected["content"][1]["data"];
  EXPECT_EQ(output.value, expected);

  // Only the real picture reaches the model.
  const auto message = inline_tool_image_message(taken);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->role, "user");
  ASSERT_EQ(message->images.size(), 1u);
  EXPECT_EQ(message->content, R"([Tool Image Attachment(s) from "mcp__fs__shot"])");
  EXPECT_FALSE(inline_tool_image_message({InlineToolImage{"mcp__fs__shot", "not a picture"}}));
}

}  // namespace
}  // namespace vq::chat
