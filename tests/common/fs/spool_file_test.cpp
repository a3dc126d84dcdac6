#include "common/fs/spool_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

TEST(SpoolFile, KeepsItsContentWithoutANameAndCopiesItWhole) {
  test::ScratchDir dir;
  std::string content;
  for (int i = 0; i < 200'000; ++i) content += static_cast<char>('a' + i % 26);
  {
    SpoolFile spool(dir.path());
    spool.write(content.substr(0, 70'000));
    spool.write(content.substr(70'000));
    EXPECT_EQ(spool.size(), content.size());
    EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing named in the folder, even while open

    const fs::path copy = dir / "copy";
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(spool.copy_to(fd));
    ::close(fd);
    EXPECT_EQ(test::read_text(copy), content);
    EXPECT_EQ(spool.copy_to(-1), std::errc::bad_file_descriptor);
  }
  EXPECT_THROW(SpoolFile(dir / "missing"), std::system_error);
}

}  // namespace
}  // namespace vq
