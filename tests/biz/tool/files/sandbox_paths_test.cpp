#include "biz/tool/files/sandbox_paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/scratch_dir.hpp"

namespace vq::tool::files {
namespace {

// A workspace at .../agents/agt_x/workspace with links in and out, a shared asset folder, a
// readable skill root and a folder outside them all.
class SandboxPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(scratch.path());
    ws = base / "agents" / "agt_x" / "workspace";
    shared = base / "shared";
    skill = base / "skills" / "s1";
    outside = base / "outside";
    for (const fs::path& dir : {ws / "sub", shared, skill, outside}) fs::create_directories(dir);
    for (const fs::path& file : {ws / "a.txt", ws / "sub" / "b.txt", shared / "notes.md", skill / "SKILL.md",
                                 outside / "secret.txt"})
      std::ofstream(file) << "x";
    fs::create_directory_symlink(ws / "sub", ws / "link_in");
    fs::create_directory_symlink(outside, ws / "link_out");
    fs::create_symlink(base / "nowhere", ws / "dangling");
    fs::create_directory_symlink(ws, base / "ws_link");
  }

  // The resolved path, or the refusal message.
  static std::string outcome(const PathResolution& r) { return r ? r.path->string() : r.message; }

  test::ScratchDir scratch;
  fs::path base, ws, shared, skill, outside;
};

TEST_F(SandboxPathsTest, SandboxResolution) {
  const std::string escape = "' escapes the sandbox.";
  const struct {
    std::string requested;
    std::string expected;
  } cases[] = {
      {"a/../sub/b.txt", (ws / "sub" / "b.txt").string()},
      {"  sub//b.txt  ", (ws / "sub" / "b.txt").string()},
      {".", ws.string()},
      {"new/deeper/file.txt", (ws / "new" / "deeper" / "file.txt").string()},
      {"missing/../a.txt", (ws / "a.txt").string()},
      {"link_in/b.txt", (ws / "sub" / "b.txt").string()},
      {"../x", "Error: path '../x" + escape},
      {"a/../../x", "Error: path 'a/../../x" + escape},
      {"sub/../../x", "Error: path 'sub/../../x" + escape},
      {"link_out/secret.txt", "Error: path 'link_out/secret.txt" + escape},
      {"link_out", "Error: path 'link_out" + escape},
      {"dangling", "Error: path 'dangling" + escape},
      {"dangling/x", "Error: path 'dangling/x" + escape},
      {(ws / "sub" / "b.txt").string(), (ws / "sub" / "b.txt").string()},
      {(ws / "n1" / "n2" / "c.txt").string(), (ws / "n1" / "n2" / "c.txt").string()},
      {(ws / "link_in" / "new.txt").string(), (ws / "sub" / "new.txt").string()},
      {(ws / "dangling" / "x").string(), "Error: path '" + (ws / "dangling" / "x").string() + escape},
      {(ws / "link_out" / "secret.txt").string(),
       "Error: path '" + (ws / "link_out" / "secret.txt").string() + escape},
      {(outside / "secret.txt").string(), "Error: path '" + (outside / "secret.txt").string() + escape},
      // ".." among names that do not exist yet would climb out once the kernel resolves it.
      {ws.string() + "/missing/../../../../outside/new.txt",
       "Error: path '" + ws.string() + "/missing/../../../../outside/new.txt" + escape},
      {"", "Error: path is required."},
      {" \t ", "Error: path is required."},
      {std::string("a\0b", 3), "Error: path contains a NUL byte."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(resolve_sandbox_path(ws, c.requested)), c.expected) << c.requested;

  EXPECT_EQ(outcome(resolve_sandbox_path(base / "gone", "a.txt")),
            "Error: sandbox root is unavailable (No such file or directory (os error 2)).");
  // A root given through a link is canonicalised first.
  EXPECT_EQ(outcome(resolve_sandbox_path(base / "ws_link", "a.txt")), (ws / "a.txt").string());
}

TEST_F(SandboxPathsTest, RootSuffixStripping) {
  const struct {
    std::string relative;
    std::optional<std::string> expected;
  } cases[] = {
      {"workspace/a.md", "a.md"},
      {"agt_x/workspace/a.md", "a.md"},
      {"/workspace/a.md/", "a.md"},
      {"workspace", "."},
      {"agt_x/workspace/", "."},
      {"workspace/workspace/a.md", "workspace/a.md"},
      {"workspaces/a.md", std::nullopt},
      {"a.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_root_suffix(ws, c.relative), c.expected) << c.relative;
  EXPECT_EQ(strip_root_suffix("/", "a.md"), std::nullopt);
}

TEST_F(SandboxPathsTest, ReadResolution) {
  const std::vector<fs::path> read_roots{base / "skills" / "missing", skill};
  const std::optional<fs::path> sh = shared;
  const auto read = [&](std::string_view p) { return outcome(resolve_read_path(ws, read_roots, sh, p)); };
  const std::string allowed =
      "' is rejected. allowed roots: [workspace=" + ws.string() + ", shared_asset_dir=" + shared.string() +
      "]. Use a path relative to the workspace root, or a path inside the shared asset directory.";

  EXPECT_EQ(read("a.txt"), (ws / "a.txt").string());
  EXPECT_EQ(read("workspace/a.txt"), (ws / "a.txt").string());
  EXPECT_EQ(read("notes.md"), (shared / "notes.md").string());      // missing in the workspace, shared copy
  EXPECT_EQ(read("SKILL.md"), (skill / "SKILL.md").string());       // then the additional read roots
  EXPECT_EQ(read("nothing.md"), (ws / "nothing.md").string());      // found nowhere: the workspace path
  EXPECT_EQ(read("../x"), "Error: path '../x' escapes the sandbox.");  // workspace refusal wins
  EXPECT_EQ(read((skill / "SKILL.md").string()), (skill / "SKILL.md").string());
  EXPECT_EQ(read((shared / "notes.md").string()), (shared / "notes.md").string());
  EXPECT_EQ(read((base / "ws_link" / "a.txt").string()), (ws / "a.txt").string());
  EXPECT_EQ(read((skill / "absent.md").string()), "Error: absolute path '" + (skill / "absent.md").string() + allowed);
  EXPECT_EQ(read((outside / "secret.txt").string()),
            "Error: absolute path '" + (outside / "secret.txt").string() + allowed);
  // An absolute path under the workspace that leaves it through ".." gets the escape refusal.
  EXPECT_EQ(read(ws.string() + "/../x"), "Error: path '../x' escapes the sandbox.");
  EXPECT_EQ(read("   "), "Error: path is required.");
  EXPECT_EQ(read((skill / "SKILL.md").string() + std::string("\0x", 2)), "Error: path contains a NUL byte.");
  EXPECT_EQ(outcome(resolve_write_path(ws, sh, "/etc/passwd" + std::string("\0", 1))),
            "Error: path contains a NUL byte.");

  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", ws.c_str(), 1);
  EXPECT_EQ(read("~/sub/b.txt"), (ws / "sub" / "b.txt").string());
  // Writing never expands "~": it is an ordinary folder name there.
  EXPECT_EQ(outcome(resolve_write_path(ws, sh, "~/x")), (ws / "~" / "x").string());
  setenv("HOME", "  ", 1);
  EXPECT_EQ(read("~/sub/b.txt"), (ws / "~" / "sub" / "b.txt").string());
  if (old_home) setenv("HOME", saved.c_str(), 1);
}

TEST_F(SandboxPathsTest, WriteResolution) {
  const std::optional<fs::path> sh = shared;
  const auto write = [&](std::string_view p) { return outcome(resolve_write_path(ws, sh, p)); };
  EXPECT_EQ(write("notes.md"), (ws / "notes.md").string());  // always the workspace, never the shared copy
  EXPECT_EQ(write((shared / "notes.md").string()), (shared / "notes.md").string());
  EXPECT_EQ(write((shared / "new" / "n.md").string()), (shared / "new" / "n.md").string());
  EXPECT_EQ(write((skill / "SKILL.md").string()),
            "Error: absolute path '" + (skill / "SKILL.md").string() + "' is rejected. allowed roots: [workspace=" +
                ws.string() + ", shared_asset_dir=" + shared.string() +
                "]. Use a path relative to the workspace root, or a path inside the shared asset directory.");
  EXPECT_EQ(outcome(resolve_write_path(ws, std::nullopt, (shared / "notes.md").string())),
            "Error: absolute path '" + (shared / "notes.md").string() + "' is rejected. allowed roots: [workspace=" +
                ws.string() + "]. Use a path relative to the workspace root, or a path inside the shared asset "
                              "directory.");
  EXPECT_EQ(write("link_out/new.txt"), "Error: path 'link_out/new.txt' escapes the sandbox.");
  EXPECT_EQ(write(ws.string()), ws.string());
}

TEST_F(SandboxPathsTest, RelativeToRoot) {
  EXPECT_EQ(relative_to_root(ws / "sub" / "b.txt", ws), fs::path("sub/b.txt"));
  EXPECT_EQ(relative_to_root(ws, ws), fs::path());
  // Through a link in the root, for existing files and for files that do not exist yet.
  EXPECT_EQ(relative_to_root(ws / "a.txt", base / "ws_link"), fs::path("a.txt"));
  EXPECT_EQ(relative_to_root(base / "ws_link" / "new" / "x.txt", ws), fs::path("new/x.txt"));
  EXPECT_EQ(relative_to_root(outside / "secret.txt", ws), std::nullopt);
  EXPECT_EQ(relative_to_root(ws / "a.txt", base / "gone"), std::nullopt);
}

TEST_F(SandboxPathsTest, DisplayPaths) {
  const std::optional<fs::path> sh = shared;
  EXPECT_EQ(display_tool_path(ws, sh, ws / "sub" / "b.txt"), "sub/b.txt");
  EXPECT_EQ(display_tool_path(ws, sh, ws), ".");
  EXPECT_EQ(display_tool_path(base / "ws_link", sh, ws / "a.txt"), "a.txt");
  EXPECT_EQ(display_tool_path(ws, sh, shared / "notes.md"), (shared / "notes.md").string());
  EXPECT_EQ(display_tool_path(ws, sh, skill / "SKILL.md"), (skill / "SKILL.md").string());
  // A shared folder inside the workspace is shown relative to the workspace.
  EXPECT_EQ(display_tool_path(ws, ws / "sub", ws / "sub" / "b.txt"), "sub/b.txt");
  EXPECT_EQ(display_relative_path("/r", "/r/a\\b"), "a/b");
  EXPECT_EQ(display_relative_path("/r", "/rx/a"), "/rx/a");  // components, not text prefixes
}

// A folder beside the workspace whose name begins with the workspace's own: a text-prefix
// comparison would count it as inside, by its absolute path and through a link.
TEST_F(SandboxPathsTest, SiblingWithTheRootsNameAsPrefixIsOutside) {
  const fs::path evil = ws.string() + "_evil";
  fs::create_directories(evil);
  std::ofstream(evil / "secret.txt") << "x";
  fs::create_directory_symlink(evil, ws / "evil_link");
  fs::create_symlink(evil / "secret.txt", ws / "evil_file");
  const std::string escape = "' escapes the sandbox.";
  const std::string rejected = "' is rejected. allowed roots: [workspace=" + ws.string() + ", shared_asset_dir=" +
                               shared.string() +
                               "]. Use a path relative to the workspace root, or a path inside the shared asset "
                               "directory.";
  const std::optional<fs::path> sh = shared;
  const std::string secret = (evil / "secret.txt").string();
  const std::string fresh = (evil / "new.txt").string();
  const struct {
    const char* how;
    std::string outcome;
    std::string expected;
  } cases[] = {
      {"sandbox, absolute", outcome(resolve_sandbox_path(ws, secret)), "Error: path '" + secret + escape},
      {"sandbox, absolute new file", outcome(resolve_sandbox_path(ws, fresh)), "Error: path '" + fresh + escape},
      {"sandbox, the folder itself", outcome(resolve_sandbox_path(ws, evil.string())),
       "Error: path '" + evil.string() + escape},
      {"sandbox, dot-dot", outcome(resolve_sandbox_path(ws, "../workspace_evil/secret.txt")),
       "Error: path '../workspace_evil/secret.txt" + escape},
      {"sandbox, folder link", outcome(resolve_sandbox_path(ws, "evil_link/secret.txt")),
       "Error: path 'evil_link/secret.txt" + escape},
      {"sandbox, folder link new file", outcome(resolve_sandbox_path(ws, "evil_link/new.txt")),
       "Error: path 'evil_link/new.txt" + escape},
      {"sandbox, file link", outcome(resolve_sandbox_path(ws, "evil_file")), "Error: path 'evil_file" + escape},
      {"read, absolute", outcome(resolve_read_path(ws, {}, sh, secret)), "Error: absolute path '" + secret + rejected},
      {"read, folder link", outcome(resolve_read_path(ws, {}, sh, "evil_link/secret.txt")),
       "Error: path 'evil_link/secret.txt" + escape},
      {"read, absolute through the link",
       outcome(resolve_read_path(ws, {}, sh, (ws / "evil_link" / "secret.txt").string())),
       "Error: path 'evil_link/secret.txt" + escape},
      {"write, absolute", outcome(resolve_write_path(ws, sh, fresh)), "Error: absolute path '" + fresh + rejected},
      {"write, folder link", outcome(resolve_write_path(ws, sh, "evil_link/new.txt")),
       "Error: path 'evil_link/new.txt" + escape},
      {"write, file link", outcome(resolve_write_path(ws, sh, "evil_file")), "Error: path 'evil_file" + escape},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.how;
  EXPECT_FALSE(path_is_under(evil / "secret.txt", ws));
  EXPECT_FALSE(path_is_under(evil, ws));
  EXPECT_EQ(relative_to_root(evil / "secret.txt", ws), std::nullopt);
  EXPECT_EQ(relative_to_root(evil / "new.txt", ws), std::nullopt);
  EXPECT_EQ(display_relative_path(ws, evil / "secret.txt"), (evil / "secret.txt").string());
  EXPECT_FALSE(fs::exists(evil / "new.txt"));
}

TEST_F(SandboxPathsTest, DanglingLinks) {
  EXPECT_TRUE(is_dangling_symlink(ws / "dangling"));
  EXPECT_FALSE(is_dangling_symlink(ws / "link_in"));
  EXPECT_FALSE(is_dangling_symlink(ws / "a.txt"));
  EXPECT_FALSE(is_dangling_symlink(ws / "absent"));
  fs::create_symlink(ws / "loop", ws / "loop");
  EXPECT_TRUE(is_dangling_symlink(ws / "loop"));
  EXPECT_EQ(outcome(resolve_sandbox_path(ws, "loop/x")), "Error: path 'loop/x' escapes the sandbox.");
}

TEST_F(SandboxPathsTest, AllowedRootsList) {
  EXPECT_EQ(allowed_roots_list(base / "ws_link", shared),
            (std::vector<std::string>{"workspace=" + ws.string(), "shared_asset_dir=" + shared.string()}));
  EXPECT_EQ(allowed_roots_list(base / "gone", std::nullopt),
            (std::vector<std::string>{"workspace=" + (base / "gone").string()}));
}

}  // namespace
}  // namespace vq::tool::files
