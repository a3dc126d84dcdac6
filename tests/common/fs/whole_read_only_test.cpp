// Every whole read of a file goes through read_file (common/fs/read_file.hpp), whose bound and
// link rule are required arguments: a forgotten one does not compile (checked here too), and
// this check reads src/ and fails on a stream or C-library read of a file anywhere else, which
// would read without a bound and wait on a FIFO.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs/read_file.hpp"
#include "support/build_paths.hpp"
#include "support/source_text.hpp"

namespace {

namespace fs = std::filesystem;

// A call that leaves out the bound or the link rule names no overload.
template <class Path>
concept ReadsWithoutBound = requires(Path p, std::error_code& ec) { vq::read_file(p, ec); };
template <class Path>
concept ReadsWithoutLinkRule = requires(Path p, std::error_code& ec) { vq::read_file(p, ec, std::size_t{1}); };
template <class Path>
concept ReadsWithBoolLinks = requires(Path p, std::error_code& ec) { vq::read_file(p, ec, std::size_t{1}, false); };
static_assert(!ReadsWithoutBound<fs::path>);
static_assert(!ReadsWithoutLinkRule<fs::path>);
static_assert(!ReadsWithBoolLinks<fs::path>);
static_assert(requires(fs::path p, std::error_code& ec) { vq::read_file(p, ec, vq::kWholeReadBound, vq::Links::follow); });

// Lines (from 1) of `code` (code_only) that read a file other than through read_file: the
// standard file streams and buffers, a stream drained whole, and the C library's reads.
std::vector<int> raw_file_reads(const std::string& code) {
  std::vector<int> lines;
  static constexpr std::string_view kNames[] = {"ifstream", "wifstream", "basic_ifstream", "fstream",
                                                "basic_fstream", "filebuf", "basic_filebuf", "istreambuf_iterator",
                                                "rdbuf", "fopen", "freopen", "fread", "mmap"};
  for (const std::string_view name : kNames) {
    for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
      if ((at > 0 && vq::test::is_word(code[at - 1])) ||
          (at + name.size() < code.size() && vq::test::is_word(code[at + name.size()])))
        continue;
      // The header that declares them is no read.
      const std::size_t line_start = code.rfind('\n', at) == std::string::npos ? 0 : code.rfind('\n', at) + 1;
      std::size_t first = line_start;
      while (first < at && (code[first] == ' ' || code[first] == '\t')) ++first;
      if (code[first] == '#') continue;
      lines.push_back(vq::test::line_at(code, at));
    }
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

TEST(WholeReadOnly, FindsStreamAndLibraryReadsAndIgnoresCommentsStringsAndIncludes) {
  struct Case {
    std::string source;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"std::ifstream in(path, std::ios::binary);", {1}},
      {"x;\nstd::ifstream in(p);\nss << in.rdbuf();", {2, 3}},
      {"std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());", {1}},
      {"std::fstream f(p, std::ios::in);", {1}},
      {"std::basic_ifstream<char> in(p);", {1}},
      {"using In = std::ifstream;", {1}},
      {"FILE* f = fopen(p, \"rb\");", {1}},
      {"std::FILE* f = std::fopen(p, \"r\");\nfread(buf, 1, n, f);", {1, 2}},
      {"void* m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);", {1}},
      // A writer, the header, comments, strings and longer names are no reads.
      {"std::ofstream out(p);", {}},
      {"#include <fstream>", {}},
      {"  #include <fstream>", {}},
      {"// std::ifstream in(p) would wait on a FIFO", {}},
      {"/* in.rdbuf()\n */ int x = 1;", {}},
      {"const char* s = \"std::ifstream in\";", {}},
      {"auto t = read_file(p, ec, kWholeReadBound, Links::follow);", {}},
      {"my_ifstream_like x; int fopen_count = 0;", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_file_reads(vq::test::code_only(c.source)), c.lines) << c.source;
}

TEST(WholeReadOnly, NoSourceOutsideTheReaderReadsAFileAnotherWay) {
  const fs::path src = fs::path(vq::test::source_dir()) / "src";
  const fs::path home = src / "common" / "fs" / "read_file.cpp";
  const auto sources = vq::test::source_files_as_code();
  ASSERT_GT(sources.size(), 100u);
  std::vector<std::string> found;
  for (const auto& [path, code] : sources) {
    if (path == home) continue;
    for (int line : raw_file_reads(code)) found.push_back(fs::relative(path, src).string() + ":" + std::to_string(line));
  }
  EXPECT_TRUE(found.empty()) << "a file read without a stated bound instead of read_file (common/fs/read_file.hpp):\n"
                             << testing::PrintToString(found);
}

}  // namespace
