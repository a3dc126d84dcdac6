#pragma once
// An incremental reader of a multipart/form-data body that keeps its first file part: the body
// is fed in chunks of any size and the file's content is handed to a sink as it is found, so
// memory stays bounded by the delimiter and one part's header block, whatever the upload's size.
//
// The scan follows the upload route's rules: after a delimiter ("--" + boundary) the part's
// header block runs to the first blank line; its content runs to the next delimiter, less the
// two bytes in front of it (the line break of a well-formed body) when there are two; a part
// whose headers hold no "filename=" is skipped; the first one that does is the file part and
// ends the scan. A body without such a part yields no file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vq::http {

// The boundary of a content type: everything after the first "boundary=" (case-sensitive, not
// cut at ";" or blanks) with leading and trailing double quotes removed; none without one.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartFileReader {
 public:
  using Sink = std::function<void(std::string_view)>;
  // A header block longer than this ends the scan without a file.
  static constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

  MultipartFileReader(std::string_view boundary, Sink sink);

  // Feeds the next bytes of the body; content of the file part reaches the sink from here.
  void feed(std::string_view chunk);
  // The end of the body: a file part still open takes the rest.
  void finish();

  // After finish(): whether a file part was found, with its header block (lossy UTF-8).
  bool found_file() const noexcept { return found_; }
  const std::string& file_headers() const noexcept { return headers_; }

 private:
  enum class State : std::uint8_t { seek_delimiter, headers, content, done };
  void step();
  void start_content();
  void emit(std::size_t n);

  std::string delimiter_;
  Sink sink_;
  State state_ = State::seek_delimiter;
  std::string buf_;
  std::string headers_;
  bool file_part_ = false;
  bool found_ = false;
  std::uint64_t content_seen_ = 0;  // bytes of the current part's content passed over so far
};

// The file name of a part's header block: the text after `filename="` up to the next double
// quote (or the block's end), also when empty; none when the block has no `filename=` followed
// by a quote.
std::optional<std::string> multipart_file_name(std::string_view headers);
// The part's declared content type: the rest of the line after the first "content-type:"
// (ASCII case ignored), trimmed; none when absent or blank.
std::optional<std::string> multipart_content_type(std::string_view headers);

}  // namespace vq::http
