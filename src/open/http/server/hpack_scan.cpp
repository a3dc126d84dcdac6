#include "open/http/server/hpack_scan.hpp"

#include <algorithm>
#include <string_view>

namespace vq::http::detail {

namespace {
constexpr std::string_view kHpackPathName = ":path";
// The same Huffman-coded (RFC 7541, appendix B), padded with ones.
constexpr std::string_view kHpackPathHuffman = "\xb9\x58\xd3\x3f";
// Static table entries named :path ("/" and "/index.html").
constexpr std::uint64_t kHpackPathIndexes[] = {4, 5};
// Past this many continuation bytes an integer is larger than any string could be.
constexpr unsigned kHpackMaxShift = 56;
}  // namespace

bool HpackScan::first_byte(std::uint8_t b, unsigned bits) {
  const std::uint8_t mask = static_cast<std::uint8_t>((1u << bits) - 1);
  value_ = b & mask;
  shift_ = 0;
  return value_ < mask;
}

bool HpackScan::next_byte(std::uint8_t b) {
  if (shift_ <= kHpackMaxShift) value_ += static_cast<std::uint64_t>(b & 0x7f) << shift_;
  shift_ += 7;
  if (shift_ > kHpackMaxShift) value_ = UINT64_MAX;  // larger than any bound
  return (b & 0x80) == 0;
}

bool HpackScan::integer_done() {
  switch (integer_) {
    case Integer::skipped:
      state_ = State::start;
      return false;
    case Integer::field_index:
      // A literal field: its name is a string when the index is 0, then comes its value.
      path_value_ = std::find(std::begin(kHpackPathIndexes), std::end(kHpackPathIndexes), value_) != std::end(kHpackPathIndexes);
      is_name_ = value_ == 0;
      state_ = State::string_head;
      return false;
    case Integer::string_length:
      if (value_ > max_) return true;
      left_ = value_;
      if (is_name_) {
        name_at_ = 0;
        name_is_path_ = value_ == (huffman_ ? kHpackPathHuffman : kHpackPathName).size();
      }
      state_ = State::string_bytes;
      if (left_ == 0) string_done();
      return false;
  }
  return false;
}

void HpackScan::string_done() {
  if (is_name_) {
    path_value_ = name_is_path_;
    is_name_ = false;
    state_ = State::string_head;  // the value follows
  } else {
    state_ = State::start;
  }
}

std::size_t HpackScan::take(const std::uint8_t* data, std::size_t n) {
  if (found_) return npos;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    bool complete = false;
    switch (state_) {
      case State::start:
        if (b & 0x80) {  // an indexed field
          integer_ = Integer::skipped;
          complete = first_byte(b, 7);
        } else if (b & 0x40) {  // a literal field indexed as it is taken
          integer_ = Integer::field_index;
          complete = first_byte(b, 6);
        } else if (b & 0x20) {  // a table size update
          integer_ = Integer::skipped;
          complete = first_byte(b, 5);
        } else {  // a literal field not indexed, or never indexed
          integer_ = Integer::field_index;
          complete = first_byte(b, 4);
        }
        state_ = State::integer;
        break;
      case State::integer:
        complete = next_byte(b);
        break;
      case State::string_head:
        huffman_ = (b & 0x80) != 0;
        integer_ = Integer::string_length;
        complete = first_byte(b, 7);
        state_ = State::integer;
        break;
      case State::string_bytes: {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
        if (is_name_ && name_is_path_)
          name_is_path_ = std::string_view(reinterpret_cast<const char*>(data + i), k) ==
                          (huffman_ ? kHpackPathHuffman : kHpackPathName).substr(name_at_, k);
        name_at_ += k;
        left_ -= k;
        i += k - 1;
        if (left_ == 0) string_done();
        continue;
      }
    }
    if (complete && integer_done()) {
      found_ = true;
      return i;
    }
  }
  return npos;
}

}  // namespace vq::http::detail
