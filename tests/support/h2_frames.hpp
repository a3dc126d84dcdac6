#pragma once
// Raw HTTP/2 frames for tests that play a peer a client library would never be: flooding,
// stalling or sending what a library refuses to send. Header blocks are written as HPACK
// literals without indexing; answers are read back with libnghttp2's HPACK decoder.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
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
// A literal header field with incremental indexing, with a new name: it becomes entry 62 of
// the header table, which the byte kHpackNewest refers to.
std::string hpack_indexed(std::string_view name, std::string_view value);
inline constexpr char kHpackNewest = '\xbe';
// The pseudo-header fields of a request to 127.0.0.1.
std::string request_block(std::string_view method, std::string_view path);
// A SETTINGS payload of (id, value) pairs.
std::string settings(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entries);
// A WINDOW_UPDATE payload.
std::string window_increment(std::uint32_t n);
// A PRIORITY payload: the stream depended on and a weight.
std::string priority_spec(std::uint32_t depends_on, std::uint8_t weight);
// A RST_STREAM or GOAWAY error code as a payload (GOAWAY: after the last stream id).
std::string error_code(std::uint32_t code);

enum : std::uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kStreamClosed = 5,
  kRefusedStream = 7,
  kEnhanceYourCalm = 11
};

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
// The whole frames in `bytes`, in order.
std::vector<Frame> parse_frames(std::string_view bytes);
bool has_frame(const std::vector<Frame>& frames, std::uint8_t type);
// The fields of each stream's answer heads (pseudo-fields included), the header blocks decoded in
// order as a client does.
std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> answer_fields(const std::vector<Frame>& frames);
// The :status of each stream's answer.
std::map<std::uint32_t, std::string> answer_statuses(const std::vector<Frame>& frames);
// The error code of the first GOAWAY; nullopt without one.
std::optional<std::uint32_t> goaway_code(const std::vector<Frame>& frames);
// The error code of each RST_STREAM, by stream.
std::map<std::uint32_t, std::uint32_t> resets(const std::vector<Frame>& frames);
// The value of setting `id` in the first SETTINGS frame that is no acknowledgement.
std::optional<std::uint32_t> setting(const std::vector<Frame>& frames, std::uint16_t id);
// Whether a stream's answer ended (a HEADERS or DATA frame with END_STREAM).
bool answer_ended(const std::vector<Frame>& frames, std::uint32_t stream);

}  // namespace vq::test::h2
