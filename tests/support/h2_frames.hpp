#pragma once
// Raw HTTP/2 frames for tests that play a peer a client library would never be: flooding,
// stalling or sending what a library refuses to send. Header blocks are written as HPACK
// literals without indexing; answers are read back with libnghttp2's HPACK decoder.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::test::h2 {

enum : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRst = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9
};
enum : std::uint8_t { kEndStream = 1, kEndHeaders = 4 };

inline const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// A literal header field without indexing, with a new name.
std::string hpack_field(std::string_view name, std::string_view value);
// The pseudo-header fields of a request to 127.0.0.1.
std::string request_block(std::string_view method, std::string_view path);
// A SETTINGS payload of (id, value) pairs.
std::string settings(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entries);
// A WINDOW_UPDATE payload.
std::string window_increment(std::uint32_t n);

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
// The whole frames in `bytes`, in order.
std::vector<Frame> parse_frames(std::string_view bytes);
bool has_frame(const std::vector<Frame>& frames, std::uint8_t type);
// The :status of each stream's answer, the header blocks decoded in order as a client does.
std::map<std::uint32_t, std::string> answer_statuses(const std::vector<Frame>& frames);

}  // namespace vq::test::h2
