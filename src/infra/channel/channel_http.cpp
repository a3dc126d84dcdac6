#include "infra/channel/channel_http.hpp"

#include "common/util/ascii.hpp"
#include "common/util/base64.hpp"
#include "common/util/unicode.hpp"

namespace vq::channel {
namespace {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = decode_utf8_at(text, i);
    const char32_t c = step.scalar;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F)) return true;
    i += step.length == 0 ? 1 : step.length;
  }
  return false;
}

std::optional<std::string> sniffed_type(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("BM") && (!is_valid_utf8(b) || has_control_character(b))) return "image/bmp";
  if (b.starts_with("%PDF-")) return "application/pdf";
  return std::nullopt;
}

bool binary_declared(std::string_view t) {
  return t.starts_with("image/") || t.starts_with("audio/") || t.starts_with("video/") ||
         t == "application/octet-stream" || t == "application/pdf" || t == "application/zip";
}

std::string encoded(std::string_view type, std::string_view body) {
  return "base64:" + std::string(type) + ":" + base64_encode(body);
}

}  // namespace

std::optional<std::string> declared_media_type(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "content-type")) continue;
    for (unsigned char c : value) {
      if (c < 0x20 || c > 0x7E) {
        if (c != '\t') return std::nullopt;
      }
    }
    std::string_view v = value;
    v = v.substr(0, v.find(';'));
    const std::string t = ascii_lower(trim(v));
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

std::string channel_response_text(std::string_view body, const std::optional<std::string>& declared_type) {
  if (auto sniffed = sniffed_type(body)) return encoded(*sniffed, body);
  if (declared_type && binary_declared(*declared_type)) return encoded(*declared_type, body);
  if (is_valid_utf8(body)) return std::string(body);
  return encoded(declared_type.value_or("application/octet-stream"), body);
}

plugin::HttpRequest channel_http_request(std::string method, std::string url, plugin::HeaderPairs headers,
                                         std::optional<std::string> body) {
  plugin::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  if (body) request.body = std::move(*body);
  request.timeout_ms = kChannelHttpTimeLimitMs;
  return request;
}

}  // namespace vq::channel
