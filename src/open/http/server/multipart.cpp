#include "open/http/server/multipart.hpp"

#include "common/util/ascii.hpp"
#include "common/util/media_type.hpp"
#include "common/util/unicode.hpp"

namespace vq::http {
namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header lines of a form part: content-disposition (required) and content-type.
MultipartHead parse_form_head(std::string_view block) {
  MultipartHead head;
  head.block = utf8_lossy(block);
  bool has_disposition = false;
  while (!block.empty()) {
    const auto eol = block.find(kLineBreak);
    const std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) throw MultipartError("malformed part header");
    const std::string_view name = trim_blanks(line.substr(0, colon));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (ascii_iequals(name, "content-disposition")) {
      has_disposition = true;
      head.name = header_param(value, "name").value_or("");
      head.file_name = header_param(value, "filename");
    } else if (ascii_iequals(name, "content-type")) {
      head.content_type = std::string(value);
    }
  }
  if (!has_disposition) throw MultipartError("part without content-disposition");
  return head;
}

}  // namespace

std::string decode_part_text(std::string_view bytes, const MultipartHead& head) {
  const std::string charset = header_param(head.content_type, "charset").value_or("utf-8");
  CharsetText decoded = charset_to_utf8(bytes, charset, InvalidBytes::refuse);
  if (!decoded.failure) return std::move(decoded.text);
  if (*decoded.failure == CharsetText::Failure::unknown_charset)
    throw MultipartError("unsupported charset '" + charset + "'");
  const bool utf8 = ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8");
  throw MultipartError("stream did not contain valid " + (utf8 ? std::string("UTF-8") : charset));
}

std::optional<std::string> form_data_boundary(std::string_view content_type) {
  const std::string_view type = trim_blanks(content_type.substr(0, content_type.find(';')));
  if (!ascii_iequals(type, "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view b = content_type.substr(at + 9);
  while (!b.empty() && b.front() == '"') b.remove_prefix(1);
  while (!b.empty() && b.back() == '"') b.remove_suffix(1);
  return std::string(b);
}

MultipartReader::MultipartReader(std::string_view boundary, Dialect dialect, Events events)
    : delimiter_("--" + std::string(boundary)), dialect_(dialect), events_(std::move(events)) {}

void MultipartReader::feed(std::string_view chunk) {
  if (state_ == State::done) return;
  buf_.append(chunk);
  step();
}

void MultipartReader::stop() noexcept {
  state_ = State::done;
  buf_.clear();
}

void MultipartReader::emit(std::size_t n) {
  if (n == 0) return;
  if (events_.data) events_.data(std::string_view(buf_).substr(0, n));
  content_seen_ += n;
  buf_.erase(0, n);
  offset_ += n;
}

void MultipartReader::step() {
  for (;;) {
    bool more = false;
    switch (state_) {
      case State::preamble:
        more = step_preamble();
        break;
      case State::boundary_line:
        if (buf_.size() < 2) return;
        if (buf_.compare(0, 2, "--") == 0) {
          stop();  // the closing delimiter: what follows is an epilogue
          return;
        }
        if (buf_.compare(0, 2, kLineBreak) != 0) throw MultipartError("malformed boundary line");
        buf_.erase(0, 2);
        offset_ += 2;
        state_ = State::headers;
        more = true;
        break;
      case State::headers:
        more = step_headers();
        break;
      case State::content:
        more = step_content();
        break;
      case State::done:
        return;
    }
    if (!more) return;
  }
}

bool MultipartReader::step_preamble() {
  const auto at = buf_.find(delimiter_);
  if (at == std::string::npos) {
    // Keep what could still be the start of a delimiter, with the two bytes in front of it.
    const std::size_t keep = delimiter_.size() + 1;
    if (buf_.size() > keep) {
      offset_ += buf_.size() - keep;
      buf_.erase(0, buf_.size() - keep);
    }
    return false;
  }
  if (dialect_ == Dialect::form && offset_ + at != 0 && (at < 2 || buf_.compare(at - 2, 2, kLineBreak) != 0))
    throw MultipartError("no opening boundary");
  buf_.erase(0, at + delimiter_.size());
  offset_ += at + delimiter_.size();
  state_ = dialect_ == Dialect::form ? State::boundary_line : State::headers;
  return true;
}

bool MultipartReader::step_headers() {
  // A form part without headers has its blank line right away; the first_file scan's block
  // begins with the line break that ends the delimiter's line.
  std::size_t end = std::string::npos;
  std::size_t skip = kBlankLine.size();
  if (dialect_ == Dialect::form && buf_.starts_with(kLineBreak)) {
    end = 0;
    skip = kLineBreak.size();
  } else if (dialect_ == Dialect::form && buf_.size() < kLineBreak.size()) {
    return false;
  } else {
    // Each search starts where the last one could not have found the blank line, so a long
    // header block arriving in many chunks is scanned once.
    end = buf_.find(kBlankLine, header_scan_);
    if (end == std::string::npos)
      header_scan_ = buf_.size() < kBlankLine.size() ? 0 : buf_.size() - kBlankLine.size() + 1;
  }
  // The upload's scan takes a header block as long as its body, which the caller bounds.
  if (dialect_ == Dialect::form &&
      (end == std::string::npos ? buf_.size() > kMaxHeaderBlock : end > kMaxHeaderBlock))
    throw MultipartError("part headers too large");
  if (end == std::string::npos) return false;
  header_scan_ = 0;
  const std::string_view block = std::string_view(buf_).substr(0, end);
  MultipartHead head;
  if (dialect_ == Dialect::form)
    head = parse_form_head(block);
  else
    head.block = utf8_lossy(block);
  buf_.erase(0, end + skip);
  offset_ += end + skip;
  content_seen_ = 0;
  state_ = State::content;
  if (events_.begin) events_.begin(head);
  return state_ == State::content;
}

bool MultipartReader::step_content() {
  if (dialect_ == Dialect::first_file) {
    const auto at = buf_.find(delimiter_);
    if (at == std::string::npos) {
      // The last delimiter-length-plus-one bytes may still be a line break and the start of
      // the delimiter: they wait for the next chunk.
      const std::size_t keep = delimiter_.size() + 1;
      if (buf_.size() > keep) emit(buf_.size() - keep);
      return false;
    }
    // Held-back bytes never hold a whole delimiter, so a delimiter after earlier content lies
    // at least two bytes in.
    emit(content_seen_ + at >= 2 ? at - 2 : at);
    state_ = State::preamble;  // the next part begins at the delimiter that ended this one
    if (events_.end) events_.end();
    return state_ == State::preamble;
  }
  // form: the content ends at a line break + delimiter that is followed by a line break or "--".
  const std::size_t marker = kLineBreak.size() + delimiter_.size();
  for (std::size_t from = 0;;) {
    const auto at = buf_.find(delimiter_, from);
    if (at == std::string::npos) {
      const std::size_t keep = marker - 1;
      if (buf_.size() > keep) emit(buf_.size() - keep);
      return false;
    }
    from = at + 1;
    if (at < kLineBreak.size() || buf_.compare(at - 2, 2, kLineBreak) != 0) continue;
    if (at + delimiter_.size() + 2 > buf_.size()) {
      emit(at - 2);  // whether it ends the part shows with the next bytes
      return false;
    }
    const std::string_view after = std::string_view(buf_).substr(at + delimiter_.size(), 2);
    if (after != kLineBreak && after != "--") continue;
    emit(at - 2);
    buf_.erase(0, marker);
    offset_ += marker;
    state_ = State::boundary_line;
    if (events_.end) events_.end();
    return state_ == State::boundary_line;
  }
}

void MultipartReader::finish() {
  const State at_end = state_;
  if (dialect_ == Dialect::first_file && at_end == State::content) {
    emit(buf_.size());
    state_ = State::done;
    if (events_.end) events_.end();
  }
  stop();
  if (dialect_ != Dialect::form) return;
  switch (at_end) {
    case State::preamble:
      throw MultipartError("no opening boundary");
    case State::boundary_line:
      throw MultipartError("malformed boundary line");
    case State::headers:
      throw MultipartError("incomplete part headers");
    case State::content:
      throw MultipartError("incomplete part body");
    case State::done:
      return;
  }
}

MultipartFirstFile::MultipartFirstFile(std::string_view boundary, Sink sink)
    : sink_(std::move(sink)),
      reader_(boundary, MultipartReader::Dialect::first_file,
              {.begin =
                   [this](const MultipartHead& head) {
                     if (head.block.find("filename=") == std::string::npos) return;
                     started_ = true;
                     headers_ = head.block;
                   },
               .data =
                   [this](std::string_view bytes) {
                     if (started_) sink_(bytes);
                   },
               .end =
                   [this] {
                     if (started_) reader_.stop();
                   }}) {}

std::optional<std::string> multipart_file_name(std::string_view headers) {
  const auto at = headers.find("filename=");
  if (at == std::string_view::npos || at + 9 >= headers.size() || headers[at + 9] != '"') return std::nullopt;
  const std::string_view rest = headers.substr(at + 10);
  return std::string(rest.substr(0, rest.find('"')));
}

std::optional<std::string> multipart_content_type(std::string_view headers) {
  const std::string lower = ascii_lower(headers);
  const auto at = lower.find("content-type:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view line = headers.substr(at + 13);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view value = trim(line);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace vq::http
