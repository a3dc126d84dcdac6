#pragma once
// An incremental reader of multipart bodies: the body is fed in chunks of any size and each
// part's header block and content are handed on as they are found, so memory stays bounded by
// the delimiter and one header block, whatever the upload's size.
//
// Two dialects share the scanning:
// - form: a multipart/form-data body as browsers send it. A delimiter is a line "--" + boundary
//   (at the body's start or after a line break) followed by a line break, or by "--" for the
//   last one; every part needs a content-disposition header; anything else throws
//   MultipartError.
// - first_file: the attachment upload's forgiving scan. A delimiter is "--" + boundary anywhere;
//   the header block runs from the delimiter's end to the first blank line, however far (the
//   caller bounds the body, and so what one block may hold); the content runs to
//   the next delimiter, less the two bytes in front of it (the line break of a well-formed body)
//   when there are two; a body that ends early ends the open part. Nothing throws.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vq::http {

// The plain-text reply text of a request that is not multipart/form-data with a boundary.
inline constexpr std::string_view kInvalidBoundaryMessage = "Invalid `boundary` for `multipart/form-data` request";

struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data; boundary=..." content type; none otherwise.
std::optional<std::string> form_data_boundary(std::string_view content_type);
// The attachment upload's boundary: everything after the first "boundary=" (case-sensitive, not
// cut at ";" or blanks) with leading and trailing double quotes removed; none without one.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The start of one part.
struct MultipartHead {
  std::string block;  // the header block as lossy UTF-8
  // form dialect only: the content-disposition's name and filename, the declared content type
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
};

// The text of a form field sent in the charset its content type declares ("text/plain;
// charset=ISO-8859-1"), as UTF-8; UTF-8 when it declares none. Throws MultipartError with the
// reader's message when the charset is unknown or the bytes are not valid in it.
std::string decode_part_text(std::string_view bytes, const MultipartHead& head);

class MultipartReader {
 public:
  enum class Dialect : std::uint8_t { form, first_file };
  struct Events {
    std::function<void(const MultipartHead&)> begin;
    std::function<void(std::string_view)> data;  // the current part's content, piece by piece
    std::function<void()> end;                   // the current part is complete
  };
  // A longer header block is malformed (form); first_file takes one as long as the body, which
  // its caller bounds.
  static constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

  MultipartReader(std::string_view boundary, Dialect dialect, Events events);

  // The next bytes of the body; events fire from here (and may throw through it).
  void feed(std::string_view chunk);
  // The end of the body. form: throws MultipartError unless the closing delimiter was read;
  // first_file: a part still open takes the rest and ends.
  void finish();
  // Ignores the rest of the body: no further events.
  void stop() noexcept;
  // Inside a part's content (a read failure here is that part's), not between parts.
  bool in_content() const noexcept { return state_ == State::content; }

 private:
  enum class State : std::uint8_t { preamble, boundary_line, headers, content, done };
  void step();
  bool step_preamble();
  bool step_headers();
  bool step_content();
  void emit(std::size_t n);

  std::string delimiter_;  // "--" + boundary
  Dialect dialect_;
  Events events_;
  State state_ = State::preamble;
  std::string buf_;
  std::uint64_t offset_ = 0;        // body offset of buf_'s first byte
  std::uint64_t content_seen_ = 0;  // bytes of the current part's content passed over so far
  std::size_t header_scan_ = 0;     // where in buf_ the search for the header block's end resumes
};

// The attachment upload's scan: the content of the first part whose header block holds
// "filename=" goes to the sink, and the scan ends with that part. Not copyable: the reader's
// events point back here.
class MultipartFirstFile {
 public:
  using Sink = std::function<void(std::string_view)>;
  MultipartFirstFile(std::string_view boundary, Sink sink);
  MultipartFirstFile(const MultipartFirstFile&) = delete;
  MultipartFirstFile& operator=(const MultipartFirstFile&) = delete;

  void feed(std::string_view chunk) { reader_.feed(chunk); }
  void finish() { reader_.finish(); }
  // Whether the file part has begun, with its header block (lossy UTF-8). Once it has, it is
  // the outcome however the body goes on.
  bool found_file() const noexcept { return started_; }
  const std::string& file_headers() const noexcept { return headers_; }

 private:
  Sink sink_;
  bool started_ = false;
  std::string headers_;
  MultipartReader reader_;
};

// first_file dialect: the file name of a part's header block: the text after `filename="` up
// to the next double quote (or the block's end), also when empty; none when the block has no
// `filename=` followed by a quote.
std::optional<std::string> multipart_file_name(std::string_view headers);
// first_file dialect: the part's declared content type: the rest of the line after the first
// "content-type:" (ASCII case ignored), trimmed; none when absent or blank.
std::optional<std::string> multipart_content_type(std::string_view headers);

}  // namespace vq::http
