// The one opener of paths someone else named: every kind of file it may meet, what it answers,
// and that it never waits (a FIFO with no other end would hold the test forever).
#include "common/fs/regular_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs/read_file.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// A listening-capable socket file at `path` (its descriptor closed: the file stays).
bool make_socket_file(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

// The process's open descriptors, by number (the listing's own one included: the same each time).
std::vector<std::string> open_descriptors() {
  std::vector<std::string> numbers;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) numbers.push_back(entry.path().filename().string());
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

TEST(RegularFile, OpensOnlyARegularFileAndSaysWhatAnythingElseIs) {
  test::ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  test::write_text(dir / "plain.txt", "plain");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "plain.txt", dir / "link.txt");
  fs::create_symlink(dir / "pipe", dir / "link_to_pipe");
  // A socket's path must be short: made in a folder of its own under /tmp when the scratch is deep.
  test::ScratchDir short_dir;
  const fs::path socket = short_dir.path() / "s";
  ASSERT_TRUE(make_socket_file(socket)) << socket;

  const std::error_code fifo = not_regular_file_error(S_IFIFO);
  struct Case {
    fs::path path;
    int flags;
    Links links;
    std::error_code error;  // none: it opens
    std::string text;       // the error's words
  };
  const std::vector<Case> cases = {
      {dir / "plain.txt", O_RDONLY, Links::follow, {}, ""},
      {dir / "plain.txt", O_WRONLY, Links::refuse_any, {}, ""},
      {dir / "link.txt", O_RDONLY, Links::follow, {}, ""},
      {dir / "link.txt", O_RDONLY, Links::refuse_last, std::make_error_code(std::errc::too_many_symbolic_link_levels), ""},
      {dir / "pipe", O_RDONLY, Links::follow, fifo, "a FIFO, not a regular file"},
      // For writing, with no reader, the open itself fails (ENXIO): still told as the FIFO it is.
      {dir / "pipe", O_WRONLY, Links::follow, fifo, "a FIFO, not a regular file"},
      {dir / "pipe", O_RDWR, Links::refuse_any, fifo, "a FIFO, not a regular file"},
      {dir / "link_to_pipe", O_WRONLY, Links::follow, fifo, "a FIFO, not a regular file"},
      {dir / "folder", O_RDONLY, Links::follow, std::make_error_code(std::errc::is_a_directory), ""},
      {socket, O_RDONLY, Links::follow, not_regular_file_error(S_IFSOCK), "a socket, not a regular file"},
      {"/dev/null", O_RDONLY, Links::follow, not_regular_file_error(S_IFCHR), "a character device, not a regular file"},
      {"/dev/null", O_WRONLY, Links::follow, not_regular_file_error(S_IFCHR), "a character device, not a regular file"},
      {dir / "missing", O_RDONLY, Links::follow, std::make_error_code(std::errc::no_such_file_or_directory), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " flags " + std::to_string(c.flags));
    std::error_code ec;
    const int fd = open_regular_file(c.path, c.flags, ec, c.links);
    EXPECT_EQ(ec, c.error) << ec.message();
    if (!c.text.empty()) {
      EXPECT_EQ(ec.message(), c.text);
    }
    if (c.error) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(regular_file_status(c.path, c.links), c.error);
      continue;
    }
    ASSERT_GE(fd, 0);
    // Handed back blocking, as any open file.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
    EXPECT_FALSE(regular_file_status(c.path, c.links));
  }
  EXPECT_TRUE(is_not_regular_file_error(fifo));
  EXPECT_TRUE(is_not_regular_file_error(std::make_error_code(std::errc::is_a_directory)));
  EXPECT_FALSE(is_not_regular_file_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  // Refused things are left as they were.
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_EQ(test::read_text(dir / "plain.txt"), "plain");
}

TEST(RegularFile, WholeReadsStopAtTheirBoundAndRefuseWhatIsNoFile) {
  test::ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A sparse file one byte past the bound: refused from its size, not read into memory.
  const fs::path huge = dir / "huge.bin";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kWholeReadBound) + 1), 0);
    ::close(fd);
  }
  test::write_text(dir / "small.txt", "0123456789");

  std::error_code ec;
  EXPECT_FALSE(read_file(huge, ec, kWholeReadBound, Links::follow));
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_FALSE(read_file(dir / "small.txt", ec, 9, Links::follow));
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_EQ(read_file(dir / "small.txt", ec, 10, Links::follow).value_or(""), "0123456789");
  EXPECT_FALSE(ec);

  EXPECT_FALSE(read_file(dir / "pipe", ec, kWholeReadBound, Links::follow));
  EXPECT_EQ(ec.message(), "a FIFO, not a regular file");
  const bool read = read_file_blocks(dir / "pipe", ec, 4096, [](std::string_view) { return true; });
  EXPECT_FALSE(read);
  EXPECT_EQ(ec.message(), "a FIFO, not a regular file");
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

// Every way out of the opener and the readers (read whole, refused by size, by kind, missing,
// stopped by the reader's callback) closes what it opened, once, and nothing else: the
// descriptors open before are exactly the ones open after, and one opened before stays usable.
TEST(RegularFile, EveryPathOutClosesItsOwnDescriptorAndNoOther) {
  test::ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  test::write_text(dir / "small.txt", "0123456789");
  const int kept = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  const std::vector<std::string> before = open_descriptors();
  std::error_code ec;
  const auto stop_at_once = [](std::string_view) { return false; };
  const struct {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"whole read", [&] { EXPECT_TRUE(read_file(dir / "small.txt", ec, kWholeReadBound, Links::follow)); }},
      {"past the bound", [&] { EXPECT_FALSE(read_file(dir / "small.txt", ec, 9, Links::follow)); }},
      {"a FIFO", [&] { EXPECT_FALSE(read_file(dir / "pipe", ec, kWholeReadBound, Links::follow)); }},
      {"nothing there", [&] { EXPECT_FALSE(read_file(dir / "missing", ec, kWholeReadBound, Links::follow)); }},
      {"blocks, stopped", [&] { EXPECT_TRUE(read_file_blocks(dir / "small.txt", ec, 4, stop_at_once)); }},
      {"blocks of a FIFO", [&] { EXPECT_FALSE(read_file_blocks(dir / "pipe", ec, 4, stop_at_once)); }},
      {"opener, refused", [&] { EXPECT_EQ(open_regular_file(dir / "pipe", O_WRONLY, ec), -1); }},
      {"opener, a folder", [&] { EXPECT_EQ(open_regular_file(dir, O_RDONLY, ec), -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  }
  ::close(kept);
}

}  // namespace
}  // namespace vq
