#include "support/file_job_fixture.hpp"

namespace vq::tool::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDelete = "@velquine.core:file.delete";
constexpr const char* kList = "@velquine.core:file.list";
constexpr const char* kGrep = "@velquine.core:file.grep";

using FileDeleteTest = test::FileJobTest;
using FileListTest = test::FileJobTest;
using FileGrepTest = test::FileJobTest;

TEST_F(FileDeleteTest, RemovesOneFile) {
  put("sub/a.txt", "x");
  EXPECT_EQ(success(kDelete, {{"path", " sub/a.txt "}}), (json{{"path", "sub/a.txt"}, {"deleted", true}}));
  EXPECT_FALSE(exists("sub/a.txt"));
  EXPECT_TRUE(exists("sub"));
}

TEST_F(FileDeleteTest, Refusals) {
  fs::create_directory(ws / "empty");
  test::write_text(outside / "victim.txt", "keep");
  fs::create_symlink(outside / "victim.txt", ws / "link.txt");
  fs::create_directory_symlink(outside, ws / "out");
  const std::string abs_outside = (outside / "victim.txt").string();
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {json::object(), "Error: Missing required parameter 'path'."},
      {{{"path", ""}}, "Error: Missing required parameter 'path'."},
      {{{"path", "empty"}}, "Error: 'empty' is a directory. @velquine/core/file.delete only removes files."},
      {{{"path", "."}}, "Error: '.' is a directory. @velquine/core/file.delete only removes files."},
      {{{"path", "missing.txt"}}, "Error: File not found: 'missing.txt'."},
      {{{"path", "../victim.txt"}}, "Error: path '../victim.txt' escapes the sandbox."},
      {{{"path", "link.txt"}}, "Error: path 'link.txt' escapes the sandbox."},
      {{{"path", "out/victim.txt"}}, "Error: path 'out/victim.txt' escapes the sandbox."},
      {{{"path", abs_outside}},
       "Error: absolute path '" + abs_outside + "' is rejected. allowed roots: [workspace=" + ws.string() +
           "]. Use a path relative to the workspace root, or a path inside the shared asset directory."},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(kDelete, c.args), c.message) << c.args.dump();
  EXPECT_TRUE(exists("empty"));
  EXPECT_EQ(test::read_text(outside / "victim.txt"), "keep");
}

json entry(const std::string& name, const std::string& kind) { return {{"name", name}, {"kind", kind}}; }

TEST_F(FileListTest, OneLevelSortedWithIgnoredFoldersLeftOut) {
  put("b.txt", "");
  put("build", "a file named like an ignored folder");
  put("node_modules/x.js", "");
  put("src/deep/inner.txt", "");
  put(".git/HEAD", "");
  fs::create_directory_symlink(ws / "src", ws / "a-link");
  EXPECT_EQ(success(kList, json::object()),
            (json{{"path", "."},
                  {"entries", {entry("a-link", "file"), entry("b.txt", "file"), entry("build", "file"), entry("src", "dir")}}}));
  EXPECT_EQ(success(kList, {{"path", " "}, {"include_ignored", true}})["entries"],
            (json{entry(".git", "dir"), entry("a-link", "file"), entry("b.txt", "file"), entry("build", "file"),
                  entry("node_modules", "dir"), entry("src", "dir")}));
  // Only a JSON true includes them.
  EXPECT_EQ(success(kList, {{"include_ignored", "true"}})["entries"].size(), 4u);
  EXPECT_EQ(success(kList, {{"path", "src"}}), (json{{"path", "src"}, {"entries", {entry("deep", "dir")}}}));
  EXPECT_EQ(success(kList, {{"path", "node_modules"}})["entries"], json{entry("x.js", "file")});
}

TEST_F(FileListTest, ReadRootsAndRefusals) {
  test::write_text(outside / "r.txt", "");
  read_roots = {outside};
  EXPECT_EQ(success(kList, {{"path", outside.string()}}),
            (json{{"path", outside.string()}, {"entries", {entry("r.txt", "file")}}}));
  put("f.txt", "");
  EXPECT_EQ(failure(kList, {{"path", "f.txt"}}),
            "Error: 'f.txt' is a file, not a directory. Call @velquine.core:file.hash_read('f.txt') to read file "
            "contents and line hash anchors (or pass its parent directory to @velquine.core:file.list).");
  EXPECT_EQ(failure(kList, {{"path", "nope"}}), "Error: Directory not found: 'nope'.");
  EXPECT_EQ(failure(kList, {{"path", "../x"}}), "Error: path '../x' escapes the sandbox.");
}

TEST_F(FileGrepTest, MatchesInWalkOrder) {
  put("b.txt", "Alpha\nbeta\r\nALPHA beta\n");
  put("a/z.md", "nothing\nalpha here");
  put("a/.git/config", "alpha");
  put("node_modules/m.js", "alpha");
  EXPECT_EQ(success(kGrep, {{"pattern", "alpha"}}),
            (json{{"matches", {"a/z.md:2: alpha here", "b.txt:1: Alpha", "b.txt:3: ALPHA beta"}},
                  {"match_count", 3},
                  {"truncated", false}}));
  EXPECT_EQ(success(kGrep, {{"pattern", "alpha"}, {"case_sensitive", true}})["matches"], json{"a/z.md:2: alpha here"});
  EXPECT_EQ(success(kGrep, {{"pattern", "alpha"}, {"case_sensitive", "yes"}})["match_count"], 3);
  EXPECT_EQ(success(kGrep, {{"pattern", "beta$"}, {"path", "b.txt"}})["matches"],
            (json{"b.txt:2: beta", "b.txt:3: ALPHA beta"}));
  // Starting inside an ignored folder searches it; below the start it is skipped.
  EXPECT_EQ(success(kGrep, {{"pattern", "alpha"}, {"path", "a/.git"}})["matches"], json{"a/.git/config:1: alpha"});
  EXPECT_EQ(success(kGrep, {{"pattern", "alpha"}, {"path", "node_modules"}})["match_count"], 1);
}

TEST_F(FileGrepTest, LimitAndTruncation) {
  put("a.txt", "x\nx\nx\n");
  put("b.txt", "x\n");
  const auto grep = [&](json args) { return success(kGrep, std::move(args)); };
  EXPECT_EQ(grep({{"pattern", "x"}, {"limit", 1}}),
            (json{{"matches", {"a.txt:1: x"}}, {"match_count", 1}, {"truncated", true}}));
  // The limit reached on the last line of the last file: nothing was left to look at.
  EXPECT_EQ(grep({{"pattern", "x"}, {"limit", 4}})["truncated"], false);
  EXPECT_EQ(grep({{"pattern", "x"}, {"limit", 3}})["truncated"], true);
  EXPECT_EQ(grep({{"pattern", "x"}, {"limit", 1}, {"path", "b.txt"}})["truncated"], false);
}

TEST_F(FileGrepTest, LinesAreCutAndInvalidTextEndsAFile) {
  put("long.txt", std::string(600, 'k') + "\n");
  put("bad.txt", "k one\nk two\n\xff\xfe k\nk after\n");
  EXPECT_EQ(success(kGrep, {{"pattern", "k"}, {"path", "long.txt"}})["matches"],
            json{"long.txt:1: " + std::string(512, 'k')});
  EXPECT_EQ(success(kGrep, {{"pattern", "k"}, {"path", "bad.txt"}})["matches"],
            (json{"bad.txt:1: k one", "bad.txt:2: k two"}));
  put("big.txt", std::string(10 * 1024 * 1024 + 1, 'k'));
  EXPECT_EQ(success(kGrep, {{"pattern", "k"}, {"path", "big.txt"}})["match_count"], 0);
}

TEST_F(FileGrepTest, PathologicalPatternFinishes) {
  // Exponential for a backtracking engine; linear here.
  put("aaa.txt", std::string(20000, 'a') + "!\n" + std::string(5000, 'a') + "\n");
  EXPECT_EQ(success(kGrep, {{"pattern", "^(a+)+$"}})["match_count"], 1);
  EXPECT_EQ(success(kGrep, {{"pattern", "(a|aa|a?)*(a*)*b"}})["match_count"], 0);
}

TEST_F(FileGrepTest, SymlinkCyclesEnd) {
  put("d/x.txt", "hit");
  fs::create_directory_symlink(ws / "d", ws / "d" / "loop");
  EXPECT_EQ(success(kGrep, {{"pattern", "hit"}})["matches"], json{"d/x.txt:1: hit"});
}

TEST_F(FileGrepTest, LinksLeavingTheRootsAreNotFollowed) {
  put("in.txt", "secret inside");
  test::write_text(outside / "secret.txt", "secret outside");
  fs::create_symlink(outside / "secret.txt", ws / "file-link");
  fs::create_directory_symlink(outside, ws / "dir-link");
  fs::create_symlink(ws / "in.txt", ws / "z-inner-link");
  EXPECT_EQ(success(kGrep, {{"pattern", "secret"}})["matches"],
            (json{"in.txt:1: secret inside", "z-inner-link:1: secret inside"}));
  // A read root is a place the walk may reach through a link.
  read_roots = {outside};
  EXPECT_EQ(success(kGrep, {{"pattern", "secret"}})["match_count"], 4);
}

TEST_F(FileGrepTest, Refusals) {
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {json::object(), "Error: Missing required parameter 'pattern'."},
      {{{"pattern", 1}}, "Error: Missing required parameter 'pattern'."},
      {{{"pattern", ""}}, "Error: Parameter 'pattern' cannot be empty."},
      {{{"pattern", "x"}, {"limit", 0}}, "Error: numeric parameter must be in 1..500."},
      {{{"pattern", "x"}, {"limit", 501}}, "Error: numeric parameter must be in 1..500."},
      {{{"pattern", "x"}, {"limit", "5"}}, "Error: numeric parameter must be an integer."},
      {{{"pattern", "x"}, {"path", "nope"}}, "Error: Path not found: 'nope'."},
      {{{"pattern", "x"}, {"path", "../x"}}, "Error: path '../x' escapes the sandbox."},
      {{{"pattern", "[ab"}}, "Error: Invalid regex pattern '[ab': missing ]: [ab"},
      {{{"pattern", "(x"}}, "Error: Invalid regex pattern '(x': missing ): (x"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(kGrep, c.args), c.message) << c.args.dump();
}

}  // namespace
}  // namespace vq::tool::files
