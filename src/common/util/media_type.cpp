#include "common/util/media_type.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_utf8_label(std::string_view charset) { return ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8"); }

}  // namespace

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
    const std::string_view param = trim_blanks(rest.substr(0, end));
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_iequals(trim_blanks(param.substr(0, eq)), key)) {
      std::string_view v = trim_blanks(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        v = v.substr(1, v.size() - 2);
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

CharsetText charset_to_utf8(std::string_view bytes, std::string_view charset, InvalidBytes invalid) {
  using Failure = CharsetText::Failure;
  const bool replace = invalid == InvalidBytes::replace;
  if (is_utf8_label(charset)) {
    if (is_valid_utf8(bytes)) return {std::string(bytes), std::nullopt};
    if (replace) return {utf8_lossy(bytes), std::nullopt};
    return {{}, Failure::invalid_bytes};
  }
  // Only a charset label reaches the converter (no "//" options, no paths).
  const bool label = !charset.empty() && charset.size() <= 40 &&
                     charset.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.:") ==
                         std::string_view::npos;
  const iconv_t cd = label ? iconv_open("UTF-8", std::string(charset).c_str()) : reinterpret_cast<iconv_t>(-1);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {{}, Failure::unknown_charset};
  const std::unique_ptr<void, int (*)(iconv_t)> closing(cd, iconv_close);
  std::string in(bytes);
  std::string out(in.size() * 4 + 16, '\0');
  char* src = in.data();
  std::size_t src_left = in.size();
  std::size_t used = 0;
  // Room for at least `n` more bytes of output.
  const auto reserve = [&](std::size_t n) {
    if (out.size() - used < n) out.resize(std::max(out.size() * 2, used + n));
  };
  const auto convert = [&](char** from, std::size_t* from_left) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    const std::size_t r = iconv(cd, from, from_left, &dst, &dst_left);
    used = out.size() - dst_left;
    return r != static_cast<std::size_t>(-1);
  };
  while (src_left > 0) {
    if (convert(&src, &src_left)) continue;
    if (errno == E2BIG) {
      reserve(out.size());
      continue;
    }
    // EILSEQ (a sequence not valid here) or EINVAL (a sequence cut off at the end).
    if (!replace) return {{}, Failure::invalid_bytes};
    reserve(3);
    out.replace(used, 3, "\xEF\xBF\xBD");
    used += 3;
    if (errno == EINVAL) break;
    ++src;
    --src_left;
  }
  reserve(16);
  if (!convert(nullptr, nullptr) && !replace)  // a shift state's close
    return {{}, Failure::invalid_bytes};
  out.resize(used);
  return {std::move(out), std::nullopt};
}

std::string body_text(std::string_view bytes, std::string_view content_type) {
  const auto charset = header_param(content_type, "charset");
  if (charset) {
    CharsetText decoded = charset_to_utf8(bytes, *charset, InvalidBytes::replace);
    if (!decoded.failure) return std::move(decoded.text);
  }
  return utf8_lossy(bytes);
}

}  // namespace vq
