#include "domain/extension/network_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

#include "common/util/ascii.hpp"

namespace vq::extension {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters strict URI grammar accepts somewhere in a URL; the rest are percent-encoded.
bool is_uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[': case ']':
    case '@': case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Surrounding C0 controls and spaces go, tabs and newlines go anywhere (as browsers do), and
// characters outside the URI grammar are percent-encoded. A second '#' is part of the fragment.
std::string encode_leniently(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  bool in_fragment = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const bool escape_ok = c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2]);
    if ((c == '#' && in_fragment) || (c != '%' && !is_uri_char(c)) || (c == '%' && !escape_ok)) {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      continue;
    }
    if (c == '#') in_fragment = true;
    out.push_back(c);
  }
  return out;
}

std::optional<boost::urls::url> parse_absolute(std::string_view text) {
  const std::string encoded = encode_leniently(text);  // the parsed view points into it
  auto r = boost::urls::parse_uri(encoded);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize_scheme();
  return u;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto parsed = parse_absolute(text);
  if (!parsed) return std::nullopt;
  boost::urls::url& u = *parsed;
  ParsedUrl out;
  out.scheme = std::string(u.scheme());
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t port = 0;
    for (char c : u.port()) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  if (u.has_authority()) {
    out.user = std::string(u.encoded_user());
    out.password = std::string(u.encoded_password());
    out.host = ascii_lower(u.encoded_host().decode());
    for (const char c : out.host)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    // The host as it goes on the wire is lower-case too.
    if (u.host_type() == boost::urls::host_type::name) u.set_encoded_host(ascii_lower(u.encoded_host()));
  }
  u.remove_fragment();
  out.text = std::string(u.buffer());
  return out;
}

std::uint16_t url_port_or_default(const ParsedUrl& url) noexcept {
  if (url.port) return *url.port;
  return url.scheme == "https" || url.scheme == "wss" ? 443 : 80;
}

std::string percent_decode(std::string_view text) {
  // Escapes are well-formed here: encode_leniently turned every stray '%' into "%25".
  const std::string encoded = encode_leniently(text);
  auto escaped = boost::urls::make_pct_string_view(encoded);
  return escaped ? escaped->decode() : std::string(text);
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto b = parse_absolute(base);
  if (!b) return std::nullopt;
  const std::string encoded = encode_leniently(reference);
  auto ref = boost::urls::parse_uri_reference(encoded);
  if (!ref) return std::nullopt;
  if (!b->resolve(*ref)) return std::nullopt;
  return std::string(b->buffer());
}

}  // namespace vq::extension
