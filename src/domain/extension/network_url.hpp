#pragma once
// URL reading for outbound network rules. Browser-style parsers accept characters that strict
// URI grammar refuses (braces of a "{{credential}}" placeholder, spaces, non-ASCII); such
// characters are percent-encoded first, as a browser would send them, then parsed strictly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::extension {

struct ParsedUrl {
  std::string text;      // the normalised, encoded form (what goes on the wire)
  std::string scheme;    // lower-case
  std::string user;      // encoded, as written
  std::string password;  // encoded, as written
  std::string host;      // percent-decoded and lower-cased; IPv6 in brackets; empty when none
  std::optional<std::uint16_t> port;  // the explicit port
};

// An absolute URL, or none when it does not parse. A host whose decoded form holds a NUL or
// another control character does not parse: a resolver would read such a name cut or otherwise
// than the text that was judged ("localhost%00.allowed.test" lies under "allowed.test" as text
// and resolves as "localhost").
std::optional<ParsedUrl> parse_url(std::string_view text);

// The explicit port, else 443 for https and wss, else 80 (the rule of the network permissions).
std::uint16_t url_port_or_default(const ParsedUrl& url) noexcept;

// `%XX` escapes decoded; a '%' that starts no escape stays as it is.
std::string percent_decode(std::string_view text);

// `reference` resolved against the absolute URL `base`; none when either does not parse.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace vq::extension
