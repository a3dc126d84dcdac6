#include "domain/net/loopback.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::net {
namespace {

// Just enough of the WHATWG URL parser to find the host: scheme, authority, host kinds.
enum class HostKind { none, domain, ipv4, ipv6 };
struct Host {
  HostKind kind = HostKind::none;
  std::string domain;
  std::uint32_t ipv4 = 0;
  std::array<unsigned char, 16> ipv6{};
};

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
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

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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
  const auto parts = ipv4_parts(host);
  const std::string_view last = parts.back();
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

std::optional<Host> parse_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  Host h;
  h.kind = HostKind::ipv6;
  if (::inet_pton(AF_INET6, inner.c_str(), h.ipv6.data()) != 1) return std::nullopt;
  return h;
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

// The host of a special scheme; none when it does not parse.
std::optional<Host> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_ipv6(input);
  const std::string decoded = percent_decode(input);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_char(c)) return std::nullopt;
  Host h;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    h.kind = HostKind::ipv4;
    h.ipv4 = *v4;
    return h;
  }
  h.kind = HostKind::domain;
  h.domain = std::move(*ascii);
  return h;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_ipv6(input);
  for (unsigned char c : input)
    if (is_forbidden_host_char(c)) return std::nullopt;
  Host h;
  if (!input.empty()) {
    h.kind = HostKind::domain;
    h.domain = std::string(input);
  }
  return h;
}

// Splits "user@host:port" and checks the port; the host text, or none on failure.
std::optional<std::string_view> host_of_authority(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return authority;
  const std::string_view port = authority.substr(colon + 1);
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return authority.substr(0, colon);
}

// The URL's host; none when the text is not an absolute URL.
std::optional<Host> url_host(std::string_view raw) {
  const std::string url = preprocess(raw);
  std::string_view rest = url;
  if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
    ++i;
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  std::string scheme;
  for (char c : rest.substr(0, i)) scheme.push_back(ascii_lower(c));
  rest.remove_prefix(i + 1);
  const bool special = is_special_scheme(scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (special && scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return Host{};  // no authority
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  const std::string_view authority = rest.substr(0, end);

  if (scheme == "file") {
    if (authority.empty()) return Host{};
    auto host = parse_special_host(authority);
    if (host && host->kind == HostKind::domain && host->domain == "localhost") return Host{};
    return host;
  }
  const auto host_text = host_of_authority(authority);
  if (!host_text) return std::nullopt;
  if (special) {
    if (host_text->empty()) return std::nullopt;
    return parse_special_host(*host_text);
  }
  return parse_opaque_host(*host_text);
}

bool is_localhost_name(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  constexpr std::string_view kSuffix = ".localhost";
  if (ascii_iequals(domain, "localhost")) return true;
  return domain.size() > 9 && domain.size() >= kSuffix.size() &&
         ascii_iequals(domain.substr(domain.size() - kSuffix.size()), kSuffix);
}

}  // namespace

bool is_loopback_url(std::string_view url) noexcept {
  try {
    const auto host = url_host(url);
    if (!host) return false;
    switch (host->kind) {
      case HostKind::domain: return is_localhost_name(host->domain);
      case HostKind::ipv4: return (host->ipv4 >> 24) == 127;
      case HostKind::ipv6: {
        static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return host->ipv6 == kLoopback;
      }
      case HostKind::none: return false;
    }
  } catch (...) {
  }
  return false;
}

ProxySettings no_proxy_for_loopback(ProxySettings settings, std::string_view url) {
  if (is_loopback_url(url)) {
    settings.proxy_url.reset();
    settings.use_system_proxy = false;
  }
  return settings;
}

}  // namespace vq::net
