#pragma once
// Walks an HTTP/2 header block as it arrives, without decoding it, to find a string longer
// than a bound. The HTTP/2 engine's decoder refuses a string past 64 KiB by ending the whole
// connection (COMPRESSION_ERROR) before any of its fields is seen, so such a request could not
// be answered the way other oversized header lists are (431, or 414 for the URL); seen here
// first, the engine is never handed the string's length. Plain logic, tested on its own.
#include <cstddef>
#include <cstdint>

namespace vq::http::detail {

class HpackScan {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  explicit HpackScan(std::size_t max_string) : max_(max_string) {}
  // A new header block begins.
  void reset() { *this = HpackScan(max_); }
  // Takes the next `n` bytes of the block. Returns the offset within them of the byte that
  // completes the length of a string over the bound (the bytes before it can be decoded
  // safely), else npos; once one is found the rest is not looked at.
  std::size_t take(const std::uint8_t* data, std::size_t n);
  bool found() const noexcept { return found_; }
  // Whether the string found is the value of :path (named by the static table or literally).
  bool found_in_path() const noexcept { return found_ && path_value_; }

 private:
  enum class State : std::uint8_t { start, integer, string_head, string_bytes };
  enum class Integer : std::uint8_t { skipped, field_index, string_length };

  // Starts an integer with an `bits`-bit prefix in `b`; true when it is complete.
  bool first_byte(std::uint8_t b, unsigned bits);
  bool next_byte(std::uint8_t b);
  // Acts on a complete integer; true when it is a string length over the bound.
  bool integer_done();
  void string_done();

  std::size_t max_;
  State state_ = State::start;
  Integer integer_ = Integer::skipped;
  std::uint64_t value_ = 0;
  unsigned shift_ = 0;
  bool is_name_ = false;     // the string being read is a field name
  bool huffman_ = false;     // the string being read is Huffman-coded
  bool path_value_ = false;  // the field's name is :path
  std::uint64_t left_ = 0;   // bytes of the string still to skip
  std::size_t name_at_ = 0;  // bytes of a literal name compared with ":path" (plain or Huffman-coded)
  bool name_is_path_ = false;
  bool found_ = false;
};

}  // namespace vq::http::detail
