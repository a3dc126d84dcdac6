#include "open/http/server/multipart.hpp"

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::http {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view b = content_type.substr(at + 9);
  while (!b.empty() && b.front() == '"') b.remove_prefix(1);
  while (!b.empty() && b.back() == '"') b.remove_suffix(1);
  return std::string(b);
}

MultipartFileReader::MultipartFileReader(std::string_view boundary, Sink sink)
    : delimiter_("--" + std::string(boundary)), sink_(std::move(sink)) {}

void MultipartFileReader::feed(std::string_view chunk) {
  if (state_ == State::done) return;
  buf_.append(chunk);
  step();
}

void MultipartFileReader::emit(std::size_t n) {
  if (n == 0) return;
  if (file_part_) sink_(std::string_view(buf_).substr(0, n));
  content_seen_ += n;
  buf_.erase(0, n);
}

void MultipartFileReader::start_content() {
  const std::string block = buf_.substr(0, buf_.find(kBlankLine));
  buf_.erase(0, block.size() + kBlankLine.size());
  headers_ = utf8_lossy(block);
  file_part_ = headers_.find("filename=") != std::string::npos;
  content_seen_ = 0;
  state_ = State::content;
}

void MultipartFileReader::step() {
  for (;;) {
    switch (state_) {
      case State::seek_delimiter: {
        const auto at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep only what could still be the start of a delimiter.
          if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
          return;
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::headers;
        break;
      }
      case State::headers: {
        const auto end = buf_.find(kBlankLine);
        if (end == std::string::npos ? buf_.size() > kMaxHeaderBlock : end > kMaxHeaderBlock) {
          buf_.clear();
          state_ = State::done;
          return;
        }
        if (end == std::string::npos) return;
        start_content();
        break;
      }
      case State::content: {
        const auto at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // The last delimiter-length-plus-one bytes may still be a line break and the start
          // of the delimiter: they wait for the next chunk.
          const std::size_t keep = delimiter_.size() + 1;
          if (buf_.size() > keep) emit(buf_.size() - keep);
          return;
        }
        const std::uint64_t delimiter_offset = content_seen_ + at;
        emit(delimiter_offset >= 2 ? at - 2 : at);
        if (file_part_) {
          found_ = true;
          buf_.clear();
          state_ = State::done;
          return;
        }
        // The next part begins at the delimiter that ended this one.
        state_ = State::seek_delimiter;
        break;
      }
      case State::done:
        return;
    }
  }
}

void MultipartFileReader::finish() {
  if (state_ == State::content) {
    emit(buf_.size());
    if (file_part_) found_ = true;
  }
  buf_.clear();
  state_ = State::done;
}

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
