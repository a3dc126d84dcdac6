#include "open/http/server/multipart_form.hpp"

#include "common/util/ascii.hpp"

namespace vq::http {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `key` among the "; key=value" parameters of a header value, unquoted.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    std::size_t end = 0;
    bool quoted = false;
    for (; end < rest.size(); ++end) {
      if (rest[end] == '"' && (end == 0 || rest[end - 1] != '\\')) quoted = !quoted;
      if (rest[end] == ';' && !quoted) break;
    }
    const std::string_view param = trim_ascii(rest.substr(0, end));
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_iequals(trim_ascii(param.substr(0, eq)), key)) {
      std::string_view v = trim_ascii(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        v = v.substr(1, v.size() - 2);
        // Browsers send file names with their backslashes as they are; only an escaped quote
        // is unescaped.
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '"') ++i;
          out += v[i];
        }
        return out;
      }
      return std::string(v);
    }
    pos = end < rest.size() ? pos + 1 + end : std::string_view::npos;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
  const std::string_view type = trim_ascii(content_type.substr(0, content_type.find(';')));
  if (!ascii_iequals(type, "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<MultipartPart> parts;
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos || (pos != 0 && (pos < 2 || body.substr(pos - 2, 2) != "\r\n")))
    throw MultipartError("no opening boundary");
  pos += delimiter.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") throw MultipartError("malformed boundary line");
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) throw MultipartError("incomplete part headers");
    MultipartPart part;
    bool has_disposition = false;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) throw MultipartError("malformed part header");
      const std::string_view name = trim_ascii(line.substr(0, colon));
      const std::string_view value = trim_ascii(line.substr(colon + 1));
      if (ascii_iequals(name, "content-disposition")) {
        has_disposition = true;
        part.name = header_param(value, "name").value_or("");
        part.file_name = header_param(value, "filename");
      } else if (ascii_iequals(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) throw MultipartError("part without content-disposition");
    const std::size_t data_start = head_end + 4;
    // A delimiter counts only when the line ends after it (or the closing "--" follows).
    const std::string marker = "\r\n" + delimiter;
    std::size_t next = body.find(marker, data_start);
    while (next != std::string_view::npos) {
      const std::string_view after = body.substr(next + marker.size(), 2);
      if (after == "\r\n" || after == "--") break;
      next = body.find(marker, next + 1);
    }
    if (next == std::string_view::npos) throw MultipartError("incomplete part body");
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace vq::http
