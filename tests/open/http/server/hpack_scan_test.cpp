// The header block walk that finds a string too long for the HTTP/2 engine's decoder before the
// engine sees its length: where it stops, and whether the string is the URL.
#include "open/http/server/hpack_scan.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

namespace vq::http::detail {
namespace {

// An HPACK integer: `flags` in the first byte's high bits, `bits` of prefix.
std::string scan_test_int(std::uint8_t flags, unsigned bits, std::uint64_t v) {
  const std::uint64_t max = (1u << bits) - 1;
  std::string out;
  if (v < max) return std::string(1, static_cast<char>(flags | v));
  out += static_cast<char>(flags | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>(0x80 | (v & 0x7f));
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string scan_test_string(std::string_view s, bool huffman = false) {
  return scan_test_int(huffman ? 0x80 : 0, 7, s.size()) + std::string(s);
}
// A literal field not indexed: a name from the table (index) or a literal one (index 0).
std::string scan_test_field(std::uint64_t index, std::string_view name, std::string_view value, bool huffman_name = false) {
  std::string out = scan_test_int(0x00, 4, index);
  if (index == 0) out += scan_test_string(name, huffman_name);
  return out + scan_test_string(value);
}
// The request's pseudo-header fields as a client sends them: indexed, and a table size update.
const std::string kScanTestStart = std::string("\x3f\xe1\x1f\x82\x86", 5) + scan_test_int(0x40, 6, 1) + scan_test_string("127.0.0.1");

TEST(HpackScan, FindsTheFirstStringPastTheBoundWhereItsLengthEnds) {
  const std::string big(70'000, 'a');
  struct Case {
    const char* what;
    std::string block;
    std::size_t stop;  // offset of the byte that completes the length; npos: none
    bool path;
  };
  const std::string small = kScanTestStart + scan_test_field(4, "", "/api/health") + scan_test_field(0, "x-a", "b");
  const std::string at_bound = kScanTestStart + scan_test_field(0, "x-a", std::string(65'536, 'v'));
  const std::string value_head = kScanTestStart + scan_test_int(0x00, 4, 0) + scan_test_string("x-big");
  const std::string path_head = kScanTestStart + scan_test_int(0x00, 4, 4);
  const std::string literal_path_head = kScanTestStart + scan_test_int(0x00, 4, 0) + scan_test_string(":path");
  const std::string huffman_path_head =
      kScanTestStart + scan_test_int(0x00, 4, 0) + scan_test_string(std::string("\xb9\x58\xd3\x3f", 4), true);
  const std::string huffman_name_head = kScanTestStart + scan_test_int(0x00, 4, 0) + scan_test_string(":path", true);
  const std::string indexed_head = kScanTestStart + scan_test_int(0x40, 6, 0);
  const std::string long_name_head = kScanTestStart + scan_test_int(0x10, 4, 0);
  const std::size_t length_bytes = scan_test_int(0, 7, big.size()).size();
  const Case cases[] = {
      {"fields within the bound", small, HpackScan::npos, false},
      {"a value of exactly the bound", at_bound, HpackScan::npos, false},
      {"a value past it", value_head + scan_test_string(big), value_head.size() + length_bytes - 1, false},
      {"the URL, its name from the static table", path_head + scan_test_string(big), path_head.size() + length_bytes - 1,
       true},
      {"the URL, its name literal", literal_path_head + scan_test_string(big),
       literal_path_head.size() + length_bytes - 1, true},
      {"the URL, its name literal and Huffman-coded", huffman_path_head + scan_test_string(big),
       huffman_path_head.size() + length_bytes - 1, true},
      {"another Huffman-coded name", huffman_name_head + scan_test_string(big), huffman_name_head.size() + length_bytes - 1,
       false},
      {"a field indexed as it is taken", indexed_head + scan_test_string("x-i") + scan_test_string(big),
       indexed_head.size() + 4 + length_bytes - 1, false},
      {"a name past the bound, never indexed", long_name_head + scan_test_string(big),
       long_name_head.size() + length_bytes - 1, false},
      {"a length no string could have", value_head + std::string("\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
       value_head.size() + 10, false},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.block.data());
    HpackScan whole(65'536);
    EXPECT_EQ(whole.take(data, c.block.size()), c.stop) << c.what;
    EXPECT_EQ(whole.found_in_path(), c.path) << c.what;
    // The same, one byte at a time (a block split across frames and reads).
    HpackScan split(65'536);
    std::size_t stop = HpackScan::npos;
    for (std::size_t i = 0; i < c.block.size() && stop == HpackScan::npos; ++i)
      if (split.take(data + i, 1) != HpackScan::npos) stop = i;
    EXPECT_EQ(stop, c.stop) << c.what << " (split)";
    EXPECT_EQ(split.found_in_path(), c.path) << c.what << " (split)";
  }
}

// The Huffman-coded name compared with is what a decoder reads as ":path".
TEST(HpackScan, HuffmanCodedPathNameDecodesAsPath) {
  const std::string block = scan_test_int(0x00, 4, 0) + scan_test_string(std::string("\xb9\x58\xd3\x3f", 4), true) +
                            scan_test_string("/x");
  nghttp2_hd_inflater* inflater = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  nghttp2_nv nv{};
  int flags = 0;
  const auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, reinterpret_cast<const std::uint8_t*>(block.data()),
                                        block.size(), 1);
  EXPECT_EQ(n, static_cast<ssize_t>(block.size()));
  ASSERT_TRUE(flags & NGHTTP2_HD_INFLATE_EMIT);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen), ":path");
  nghttp2_hd_inflate_del(inflater);
}

TEST(HpackScan, StartsAgainWithEachBlock) {
  const std::string head = kScanTestStart + scan_test_int(0x00, 4, 0) + scan_test_string("x-big") + scan_test_int(0, 7, 70'000);
  HpackScan scan(65'536);
  const auto* data = reinterpret_cast<const std::uint8_t*>(head.data());
  // Half a field, then a new block: what came before does not count.
  EXPECT_EQ(scan.take(data, kScanTestStart.size() + 2), HpackScan::npos);
  scan.reset();
  EXPECT_EQ(scan.take(data, head.size()), head.size() - 1);
  EXPECT_TRUE(scan.found());
  EXPECT_EQ(scan.take(data, head.size()), HpackScan::npos);  // found once
}

}  // namespace
}  // namespace vq::http::detail
