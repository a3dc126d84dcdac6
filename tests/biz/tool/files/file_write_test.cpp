#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "biz/tool/files/verified_write.hpp"
#include "common/util/digest.hpp"
#include "support/file_job_fixture.hpp"

namespace vq::tool::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kWrite = "@velquine.core:file.write";
constexpr const char* kBatch = "@velquine.core:file.batch_write";

class FileWriteTest : public test::FileJobTest {
 protected:
  // The names in a folder, to see that no temporary file stayed behind.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

json written(const std::string& path, const std::string& content, std::size_t lines) {
  return {{"path", path},
          {"bytes_written", content.size()},
          {"total_lines", lines},
          {"sha256", sha256_hex(content)},
          {"verified_on_disk", true}};
}

TEST_F(FileWriteTest, SingleWritesReportWhatIsOnDisk) {
  struct Case {
    std::string path, content;
    std::size_t lines;
    std::string shown;
  };
  const Case cases[] = {
      {"empty.txt", "", 0, "empty.txt"},
      {"one.txt", "a\n", 1, "one.txt"},
      {"two.txt", "a\nb", 2, "two.txt"},
      {"crlf.txt", "a\r\nb\r\n", 2, "crlf.txt"},
      {"x/y/z.txt", "deep", 1, "x/y/z.txt"},
      {"  ./dot/../sp.txt  ", "文字\n", 1, "sp.txt"},
      {ws.string() + "/abs.txt", "abs", 1, "abs.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(success(kWrite, {{"path", c.path}, {"content", c.content}}), written(c.shown, c.content, c.lines))
        << c.path;
    EXPECT_EQ(text(c.shown), c.content) << c.path;
  }
  // Rewriting replaces the whole file.
  put("one.txt", "a much longer previous content\n");
  EXPECT_EQ(success(kWrite, {{"path", "one.txt"}, {"content", "b"}}), written("one.txt", "b", 1));
  EXPECT_EQ(text("one.txt"), "b");
  EXPECT_EQ(names_in(ws), (std::vector<std::string>{"abs.txt", "crlf.txt", "empty.txt", "one.txt", "sp.txt",
                                                    "two.txt", "x"}));
}

TEST_F(FileWriteTest, SharedAssetDirectoryIsWritableByAbsolutePath) {
  shared = outside;
  const std::string target = (outside / "asset.md").string();
  EXPECT_EQ(success(kWrite, {{"path", target}, {"content", "x"}}), written(target, "x", 1));
  EXPECT_EQ(test::read_text(outside / "asset.md"), "x");
}

TEST_F(FileWriteTest, SingleWriteRefusals) {
  put("dir/inner.txt", "keep");
  put("taken", "file");
  fs::create_directory_symlink(outside, ws / "out");
  fs::create_symlink(outside / "target.txt", ws / "link.txt");
  test::write_text(outside / "target.txt", "outside");
  fs::create_symlink(ws / "nowhere", ws / "dangling.txt");
  const std::string abs_outside = (outside / "x.txt").string();
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {json::object(), "Error: Missing required parameter 'path'."},
      {{{"path", "  "}, {"content", "x"}}, "Error: Missing required parameter 'path'."},
      {{{"path", 3}, {"content", "x"}}, "Error: Missing required parameter 'path'."},
      {{{"path", "a.txt"}}, "Error: Missing required parameter 'content'."},
      {{{"path", "a.txt"}, {"content", 5}}, "Error: Missing required parameter 'content'."},
      {{{"path", "a.txt"}, {"content", nullptr}}, "Error: Missing required parameter 'content'."},
      {{{"path", "../x.txt"}, {"content", "x"}}, "Error: path '../x.txt' escapes the sandbox."},
      {{{"path", "out/x.txt"}, {"content", "x"}}, "Error: path 'out/x.txt' escapes the sandbox."},
      {{{"path", "link.txt"}, {"content", "x"}}, "Error: path 'link.txt' escapes the sandbox."},
      {{{"path", "dangling.txt"}, {"content", "x"}}, "Error: path 'dangling.txt' escapes the sandbox."},
      {{{"path", "dir"}, {"content", "x"}}, "Error: 'dir' is a directory."},
      {{{"path", abs_outside}, {"content", "x"}},
       "Error: absolute path '" + abs_outside + "' is rejected. allowed roots: [workspace=" + ws.string() +
           "]. Use a path relative to the workspace root, or a path inside the shared asset directory."},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(kWrite, c.args), c.message) << c.args.dump();

  const std::string parents = failure(kWrite, {{"path", "taken/child.txt"}, {"content", "x"}});
  EXPECT_TRUE(parents.starts_with("Error: failed to create parent directories (")) << parents;
  EXPECT_EQ(test::read_text(outside / "target.txt"), "outside");
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"target.txt"});
  EXPECT_FALSE(exists("nowhere"));
}

// A folder beside the workspace whose name begins with the workspace's own is outside it for
// every file tool, by absolute path and through a link, and stays untouched.
TEST_F(FileWriteTest, SiblingWithTheWorkspacesNameAsPrefixStaysUntouched) {
  const fs::path evil = ws.string() + "_evil";
  struct RemoveAfter {
    fs::path dir;
    ~RemoveAfter() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_after{evil};
  fs::create_directories(evil);
  test::write_text(evil / "secret.txt", "secret");
  fs::create_directory_symlink(evil, ws / "evil_link");
  const std::string secret = (evil / "secret.txt").string();
  const std::string fresh = (evil / "new.txt").string();
  const auto rejected = [&](const std::string& p) {
    return "Error: absolute path '" + p + "' is rejected. allowed roots: [workspace=" + ws.string() +
           "]. Use a path relative to the workspace root, or a path inside the shared asset directory.";
  };
  struct Case {
    const char* tool;
    json args;
    std::string message;
  };
  const Case cases[] = {
      {kWrite, {{"path", fresh}, {"content", "x"}}, rejected(fresh)},
      {kWrite, {{"path", secret}, {"content", "x"}}, rejected(secret)},
      {kWrite, {{"path", "evil_link/new.txt"}, {"content", "x"}}, "Error: path 'evil_link/new.txt' escapes the sandbox."},
      {kWrite, {{"path", "evil_link/secret.txt"}, {"content", "x"}},
       "Error: path 'evil_link/secret.txt' escapes the sandbox."},
      {kWrite, {{"path", "../" + evil.filename().string() + "/new.txt"}, {"content", "x"}},
       "Error: path '../" + evil.filename().string() + "/new.txt' escapes the sandbox."},
      {"@velquine.core:file.hash_read", {{"path", "evil_link/secret.txt"}},
       "Error: path 'evil_link/secret.txt' escapes the sandbox."},
      {"@velquine.core:file.hash_read", {{"path", secret}}, rejected(secret)},
      {"@velquine.core:file.delete", {{"path", "evil_link/secret.txt"}},
       "Error: path 'evil_link/secret.txt' escapes the sandbox."},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.tool, c.args), c.message) << c.tool << " " << c.args.dump();
  EXPECT_EQ(names_in(evil), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(test::read_text(evil / "secret.txt"), "secret");
}

TEST_F(FileWriteTest, VerifiedWriterNamesItsTemporaryAndLeavesNoneOnFailure) {
  const std::regex form(R"(a\.txt\.tmp\.[0-9]+\.[0-9]+\.[0-9]+)");
  const fs::path first = verified_temp_path(ws / "a.txt");
  const fs::path second = verified_temp_path(ws / "a.txt");
  EXPECT_TRUE(std::regex_match(first.filename().string(), form)) << first;
  EXPECT_EQ(first.parent_path(), ws);
  EXPECT_NE(first, second);

  const VerifiedWrite ok = write_file_verified(ws / "a.txt", "bytes");
  ASSERT_TRUE(ok) << ok.error;
  EXPECT_EQ(*ok.bytes, "bytes");
  // The rename cannot replace a directory: the target stays and the temporary is removed.
  fs::create_directory(ws / "d");
  const VerifiedWrite refused = write_file_verified(ws / "d", "x");
  EXPECT_FALSE(refused);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_TRUE(fs::is_directory(ws / "d"));
  EXPECT_EQ(names_in(ws), (std::vector<std::string>{"a.txt", "d"}));
  EXPECT_FALSE(write_file_verified(ws / "missing" / "a.txt", "x"));
}

TEST_F(FileWriteTest, BatchWritesEveryFile) {
  put("old.txt", "old");
  const json out = success(kBatch, {{"path", "ignored.txt"},
                                    {"content", "ignored"},
                                    {"files", {{{"path", "old.txt"}, {"content", "new\n"}},
                                               {{"path", "sub/new.txt"}, {"content", "n"}}}}});
  EXPECT_EQ(out, (json{{"files_written", 2},
                       {"total_bytes_written", 5},
                       {"files", {written("old.txt", "new\n", 1), written("sub/new.txt", "n", 1)}},
                       {"verified_on_disk", true}}));
  EXPECT_EQ(text("old.txt"), "new\n");
  EXPECT_FALSE(exists("ignored.txt"));
  EXPECT_EQ(success(kWrite, {{"files", json::array()}}),
            (json{{"files_written", 0}, {"total_bytes_written", 0}, {"files", json::array()}, {"verified_on_disk", true}}));
}

TEST_F(FileWriteTest, BatchChecksEveryElementBeforeWriting) {
  put("a.txt", "A");
  fs::create_directory(ws / "folder");
  const json first = {{"path", "a.txt"}, {"content", "changed"}};
  struct Case {
    json files;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "Error: Missing required array parameter 'files'."},
      {json::object(), "Error: Missing required array parameter 'files'."},
      {"a.txt", "Error: Missing required array parameter 'files'."},
      {{first, "b.txt"}, "Error: Missing required parameter 'path'."},
      {{first, {{"path", "b.txt"}}}, "Error: Missing required parameter 'content'."},
      {{first, {{"path", "../b.txt"}, {"content", ""}}}, "Error: path '../b.txt' escapes the sandbox."},
      {{first, {{"path", "./a.txt"}, {"content", ""}}}, "Error: Duplicate batch target './a.txt'."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(kBatch, {{"files", c.files}}), c.message) << c.files.dump();
    EXPECT_EQ(text("a.txt"), "A");
  }
  const std::string backup = failure(kBatch, {{"files", {first, {{"path", "folder"}, {"content", ""}}}}});
  EXPECT_TRUE(backup.starts_with("Error: failed to back up 'folder' (")) << backup;
  EXPECT_EQ(text("a.txt"), "A");
}

TEST_F(FileWriteTest, FailedBatchRestoresEveryEarlierFileAndLeavesLaterOnes) {
  put("a.txt", "previous A");
  put("c.txt", "previous C");
  // "d" is written as a file first, so the folder "d" of the third element cannot be made.
  const json files = {{{"path", "a.txt"}, {"content", "new A"}},
                      {{"path", "d"}, {"content", "new d"}},
                      {{"path", "d/e.txt"}, {"content", "new e"}},
                      {{"path", "c.txt"}, {"content", "new C"}}};
  const ToolOutput out = run(kBatch, {{"files", files}});
  ASSERT_FALSE(out.ok);
  EXPECT_TRUE(out.message->starts_with("Error: failed to create parent directories (")) << *out.message;
  EXPECT_EQ(out.value, (json{{"rolled_back", true}, {"rollback_errors", json::array()}}));
  EXPECT_EQ(text("a.txt"), "previous A");
  EXPECT_FALSE(exists("d"));
  EXPECT_EQ(text("c.txt"), "previous C");
  EXPECT_EQ(names_in(ws), (std::vector<std::string>{"a.txt", "c.txt"}));
}

// The backup of a large old file is the old file itself, kept aside on disk, never a copy in
// memory: a rollback puts back every byte, and its holes stay holes.
TEST_F(FileWriteTest, FailedBatchRestoresALargeSparseOldFileFromDisk) {
  constexpr off_t kSize = off_t{1} << 30;
  const std::vector<std::pair<off_t, std::string>> marks = {{0, "head"}, {kSize / 2, "middle"}, {kSize - 4, "tail"}};
  const fs::path big = ws / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    for (const auto& [at, bytes] : marks) ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    ::close(fd);
  }
  // "d" is written as a file first, so the folder "d" of the third element cannot be made.
  const json files = {{{"path", "big.bin"}, {"content", "x"}},
                      {{"path", "d"}, {"content", "new d"}},
                      {{"path", "d/e.txt"}, {"content", "new e"}}};
  const ToolOutput out = run(kBatch, {{"files", files}});
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.value, (json{{"rolled_back", true}, {"rollback_errors", json::array()}})) << out.message.value_or("");

  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, 16 << 20) << "the holes were written out as data";
  const int fd = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : marks) {
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), at), ssize_t(bytes.size()));
    EXPECT_EQ(back, bytes);
  }
  char between = 'x';
  EXPECT_EQ(::pread(fd, &between, 1, kSize / 4), 1);
  EXPECT_EQ(between, '\0');
  ::close(fd);
  EXPECT_EQ(names_in(ws), (std::vector<std::string>{"big.bin"}));
}

// A backup owns its descriptor alone: a move hands it on whole (the one moved from closes
// nothing), an assignment closes only the descriptor it replaces, and the last owner closes it.
TEST_F(FileWriteTest, BackupDescriptorIsClosedOnceByItsLastOwner) {
  put("a.txt", "a");
  put("b.txt", "b");
  const auto open_backup = [&](const char* name) {
    auto backup = back_up_file(ws / name);
    EXPECT_TRUE(std::holds_alternative<std::optional<FileBackup>>(backup));
    return std::get<std::optional<FileBackup>>(std::move(backup)).value();
  };
  const auto open_now = [](int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; };
  int replaced = -1;
  int a_fd = -1;
  {
    FileBackup a = open_backup("a.txt");
    a_fd = a.fd();
    ASSERT_TRUE(open_now(a_fd));
    {
      FileBackup moved(std::move(a));
      EXPECT_EQ(a.fd(), -1);
      EXPECT_EQ(moved.fd(), a_fd);
      FileBackup b = open_backup("b.txt");
      replaced = b.fd();
      b = std::move(moved);  // b's own file is let go; a's is b's now
      EXPECT_FALSE(open_now(replaced));
      EXPECT_EQ(b.fd(), a_fd);
      EXPECT_EQ(moved.fd(), -1);
    }  // moved (empty) and b (a's file) end here
    EXPECT_FALSE(open_now(a_fd));
    // A descriptor opened now may take the freed number: the emptied `a` must not close it.
    const int other = ::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    replaced = other;
  }
  EXPECT_TRUE(open_now(replaced));
  ::close(replaced);
}

}  // namespace
}  // namespace vq::tool::files
