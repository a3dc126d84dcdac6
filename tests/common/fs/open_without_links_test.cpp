// Opening a path that must hold no symbolic link anywhere: with the kernel's resolution and with
// the component walk used where the kernel lacks it, the same answers.
#include "common/fs/open_without_links.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

TEST(OpenWithoutLinks, RefusesALinkInAnyComponent) {
  test::ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  test::write_text(dir / "real" / "sub" / "f.txt", "real");
  test::write_text(dir / "other" / "sub" / "f.txt", "other");
  fs::create_symlink(dir / "other", dir / "linked");                      // a folder link
  fs::create_symlink(dir / "real" / "sub" / "f.txt", dir / "real" / "leaf.txt");  // a file link
  fs::create_symlink(dir / "real" / "sub", dir / "real" / "sublink");

  struct Case {
    fs::path path;
    int flags;
    int error;  // 0: opens, and is the file or folder that `expected` names
    fs::path expected = {};
  };
  const std::vector<Case> cases = {
      {dir / "real" / "sub" / "f.txt", O_RDONLY, 0, dir / "real" / "sub" / "f.txt"},
      {dir / "real" / "sub" / "f.txt", O_PATH, 0, dir / "real" / "sub" / "f.txt"},
      {dir / "real" / "sub", O_RDONLY | O_DIRECTORY, 0, dir / "real" / "sub"},
      {dir / "real" / "sub" / ".." / "sub" / "f.txt", O_RDONLY, 0, dir / "real" / "sub" / "f.txt"},
      {dir / "linked" / "sub" / "f.txt", O_RDONLY, ELOOP},  // a link two folders up
      {dir / "real" / "sublink" / "f.txt", O_RDONLY, ELOOP},  // the parent is a link
      {dir / "real" / "leaf.txt", O_RDONLY, ELOOP},
      {dir / "real" / "leaf.txt", O_PATH, ELOOP},
      {dir / "real" / "sublink", O_RDONLY | O_DIRECTORY, ELOOP},
      {dir / "real" / "sublink", O_PATH | O_DIRECTORY, ELOOP},
      {dir / "real" / "missing.txt", O_RDONLY, ENOENT},
      {dir / "real" / "sub" / "f.txt" / "x", O_RDONLY, ENOTDIR},
  };
  for (const auto open : {&open_without_links, &open_without_links_stepwise}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path.string() + (open == &open_without_links ? " (kernel)" : " (walk)"));
      errno = 0;
      const int fd = open(c.path, c.flags);
      if (c.error != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        continue;
      }
      ASSERT_GE(fd, 0) << std::strerror(errno);
      struct stat opened {};
      struct stat named {};
      EXPECT_EQ(::fstat(fd, &opened), 0);
      EXPECT_EQ(::stat(c.expected.c_str(), &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino);
      EXPECT_EQ(opened.st_dev, named.st_dev);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    }
  }
}

// A relative path starts at the current folder; the walk leaves none of the folders it opened
// open, whether it succeeds or fails.
TEST(OpenWithoutLinks, RelativePathsAndNoDescriptorLeft) {
  test::ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  test::write_text(dir / "a" / "b" / "c.txt", "c");
  fs::create_symlink(dir / "a", dir / "l");
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  const auto lowest_free = [] {
    const int fd = ::open("/", O_PATH | O_CLOEXEC);
    ::close(fd);
    return fd;
  };
  const int free_before = lowest_free();
  for (const auto open : {&open_without_links, &open_without_links_stepwise}) {
    const int fd = open("a/b/c.txt", O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'c');
    ::close(fd);
    EXPECT_EQ(open("l/b/c.txt", O_RDONLY), -1);
    EXPECT_EQ(open("a/b/missing", O_RDONLY), -1);
    EXPECT_EQ(lowest_free(), free_before);
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace vq
