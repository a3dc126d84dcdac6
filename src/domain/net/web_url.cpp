#include "domain/net/web_url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <memory>
#include <vector>

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::net {
namespace {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere; bytes
// that are not UTF-8 become U+FFFD, as a browser's text would hold them.
std::string preprocess(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return is_valid_utf8(out) ? out : utf8_lossy(out);
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix); values past
// 2^32 saturate, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > (1ULL << 40)) value = 1ULL << 40;
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  const std::string_view last = ipv4_parts(host).back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  const auto parts = ipv4_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// Lower-case hex pieces, the first longest run of two or more zero pieces written "::".
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(err) ? p : nullptr, [](UIDNA* q) {
      if (q) uidna_close(q);
    });
  }();
  return idna.get();
}

// Domain to ASCII (UTS 46, without the DNS length and hyphen checks); none on failure.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool parse_ipv6(std::string_view bracketed, WebUrl& url) {
  if (bracketed.size() < 2 || bracketed.back() != ']') return false;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  if (::inet_pton(AF_INET6, inner.c_str(), url.ipv6.data()) != 1) return false;
  url.host_kind = HostKind::ipv6;
  url.host = ipv6_text(url.ipv6);
  return true;
}

// The host of a special scheme.
bool parse_special_host(std::string_view input, WebUrl& url) {
  if (!input.empty() && input.front() == '[') return parse_ipv6(input, url);
  const std::string decoded = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return false;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_char(c)) return false;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return false;
    url.host_kind = HostKind::ipv4;
    url.ipv4 = *v4;
    url.host = ipv4_text(*v4);
    return true;
  }
  url.host_kind = HostKind::domain;
  url.host = std::move(*ascii);
  return true;
}

bool parse_opaque_host(std::string_view input, WebUrl& url) {
  if (!input.empty() && input.front() == '[') return parse_ipv6(input, url);
  for (unsigned char c : input)
    if (is_forbidden_host_char(c)) return false;
  url.host_kind = input.empty() ? HostKind::empty : HostKind::opaque;
  url.host.clear();
  append_encoded(url.host, input, EncodeSet::c0);
  return true;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  std::optional<WebUrl> run() {
    if (!scheme()) return std::nullopt;
    special_ = is_special_scheme(url_.scheme);
    if (url_.scheme == "file") {
      if (!file()) return std::nullopt;
    } else if (special_) {
      while (pos_ < in_.size() && is_slash(in_[pos_])) ++pos_;
      if (!authority()) return std::nullopt;
    } else if (pos_ < in_.size() && in_[pos_] == '/') {
      if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '/') {
        pos_ += 2;
        if (!authority()) return std::nullopt;
      } else {
        ++pos_;
        path();
      }
    } else {
      opaque_path();
    }
    return finish();
  }

 private:
  bool is_slash(char c) const { return c == '/' || (special_ && c == '\\'); }
  bool at_end() const { return pos_ >= in_.size(); }

  bool scheme() {
    if (in_.empty() || !is_alpha(in_[0])) return false;
    std::size_t i = 1;
    while (i < in_.size() && (is_alpha(in_[i]) || is_digit(in_[i]) || in_[i] == '+' || in_[i] == '-' || in_[i] == '.'))
      ++i;
    if (i >= in_.size() || in_[i] != ':') return false;
    url_.scheme = ascii_lower(std::string_view(in_).substr(0, i));
    pos_ = i + 1;
    return true;
  }

  // The authority up to the first "/", "?" or "#" (or "\" for a special scheme), then the path.
  bool authority() {
    std::size_t end = pos_;
    while (end < in_.size() && !is_slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view authority = std::string_view(in_).substr(pos_, end - pos_);
    pos_ = end;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const auto colon = userinfo.find(':');
      append_encoded(url_.username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos) append_encoded(url_.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return false;
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos && host.empty()) return false;
    if (special_) {
      if (host.empty() || !parse_special_host(host, url_)) return false;
    } else if (!parse_opaque_host(host, url_)) {
      return false;
    }
    if (colon != std::string_view::npos && !port(authority.substr(colon + 1))) return false;
    path_start();
    return true;
  }

  bool port(std::string_view digits) {
    if (digits.empty()) return true;
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
    if (default_port(url_.scheme) != static_cast<std::uint16_t>(value)) url_.port = static_cast<std::uint16_t>(value);
    return true;
  }

  bool file() {
    url_.host_kind = HostKind::empty;
    if (at_end() || !is_slash(in_[pos_])) {
      path();
      return true;
    }
    ++pos_;
    if (at_end() || !is_slash(in_[pos_])) {
      path();
      return true;
    }
    ++pos_;
    std::size_t end = pos_;
    while (end < in_.size() && !is_slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
    const std::string_view host = std::string_view(in_).substr(pos_, end - pos_);
    if (is_windows_drive_letter(host)) {
      path();  // the drive letter starts the path
      return true;
    }
    pos_ = end;
    if (!host.empty()) {
      if (!parse_special_host(host, url_)) return false;
      if (url_.host_kind == HostKind::domain && url_.host == "localhost") {
        url_.host_kind = HostKind::empty;
        url_.host.clear();
      }
    }
    path_start();
    return true;
  }

  void path_start() {
    if (special_) {
      if (!at_end() && is_slash(in_[pos_])) ++pos_;
      path();
      return;
    }
    if (at_end()) return;
    const char c = in_[pos_];
    if (c == '?' || c == '#') {
      ++pos_;
      return c == '?' ? query() : fragment();
    }
    ++pos_;  // the "/"
    path();
  }

  void shorten() {
    if (url_.scheme == "file" && segments_.size() == 1 && segments_[0].size() == 2 && is_alpha(segments_[0][0]) &&
        segments_[0][1] == ':')
      return;
    if (!segments_.empty()) segments_.pop_back();
  }

  void path() {
    std::string buffer;
    for (;;) {
      const bool end = at_end();
      const char c = end ? '\0' : in_[pos_];
      if (end || is_slash(c) || c == '?' || c == '#') {
        const bool slash = !end && is_slash(c);
        if (is_double_dot(buffer)) {
          shorten();
          if (!slash) segments_.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!slash) segments_.emplace_back();
        } else {
          if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
          segments_.push_back(buffer);
        }
        buffer.clear();
        if (end) return;
        ++pos_;
        if (c == '?') return query();
        if (c == '#') return fragment();
        continue;
      }
      append_encoded(buffer, std::string_view(&in_[pos_], 1), EncodeSet::path);
      ++pos_;
    }
  }

  void opaque_path() {
    opaque_ = true;
    while (!at_end() && in_[pos_] != '?' && in_[pos_] != '#') {
      append_encoded(url_.path, std::string_view(&in_[pos_], 1), EncodeSet::c0);
      ++pos_;
    }
    if (at_end()) return;
    const char c = in_[pos_++];
    if (c == '?') return query();
    fragment();
  }

  void query() {
    const std::size_t end = in_.find('#', pos_);
    url_.query.emplace();
    append_encoded(*url_.query, std::string_view(in_).substr(pos_, end - pos_),
                   special_ ? EncodeSet::special_query : EncodeSet::query);
    if (end == std::string::npos) {
      pos_ = in_.size();
      return;
    }
    pos_ = end + 1;
    fragment();
  }

  void fragment() {
    url_.fragment.emplace();
    append_encoded(*url_.fragment, std::string_view(in_).substr(pos_), EncodeSet::fragment);
    pos_ = in_.size();
  }

  std::optional<WebUrl> finish() {
    if (!opaque_)
      for (const std::string& s : segments_) url_.path += "/" + s;
    return std::move(url_);
  }

  std::string in_;
  std::size_t pos_ = 0;
  bool special_ = false;
  bool opaque_ = false;
  std::vector<std::string> segments_;
  WebUrl url_;
};

}  // namespace

bool WebUrl::special() const noexcept { return is_special_scheme(scheme); }

std::optional<std::uint16_t> WebUrl::port_or_default() const noexcept { return port ? port : default_port(scheme); }

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::none) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  // A path that would read as an authority ("//x") where there is no host is written "/.//x".
  if (host_kind == HostKind::none && path.starts_with("//")) out += "/.";
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view input) noexcept {
  try {
    return Parser(preprocess(input)).run();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vq::net
