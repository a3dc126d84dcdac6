#pragma once
// Absolute URLs read as browsers read them (the WHATWG URL standard): the host in its canonical
// form (IPv4 written in any of its forms as four decimal parts, IPv6 compressed, domains
// percent-decoded, mapped to ASCII and lower-cased), characters outside the URL grammar
// percent-encoded, dot segments resolved, the scheme's default port dropped. Where the daemon
// judges an address (is it loopback, is it a protected page) or shows one, it reads it this way,
// so that "127.1" and "[0:0:0:0:0:0:0:1]" are the loopback addresses a browser takes them for.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::net {

enum class HostKind { none, empty, domain, ipv4, ipv6, opaque };

struct WebUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  HostKind host_kind = HostKind::none;
  std::string host;  // serialised: a domain, "a.b.c.d", "[v6]", an opaque host, or "" (none or empty)
  std::uint32_t ipv4 = 0;                 // with HostKind::ipv4
  std::array<unsigned char, 16> ipv6{};  // with HostKind::ipv6
  std::optional<std::uint16_t> port;      // none for no port or the scheme's default
  std::string path;                       // serialised ("/a/b"; an opaque path as it is)
  std::optional<std::string> query;       // without "?"
  std::optional<std::string> fragment;    // without "#"

  // "http", "https", "ws", "wss", "ftp" or "file".
  bool special() const noexcept;
  // The port, else the scheme's default (80, 443, 21), else none.
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // The URL's serialisation (its href).
  std::string href() const;
};

// The URL, or none when the text is not an absolute URL. Never throws.
std::optional<WebUrl> parse_web_url(std::string_view input) noexcept;

// `%XX` escapes decoded to their bytes; a '%' that starts no escape stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vq::net
