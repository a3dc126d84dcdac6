#include "domain/net/web_url.hpp"

#include <gtest/gtest.h>

namespace vq::net {
namespace {

// Each text and its serialisation as a browser reads it; "" where it is not an absolute URL.
TEST(WebUrl, ParsesAndSerialisesAsBrowsersDo) {
  const std::pair<std::string, std::string> cases[] = {
      // scheme and host lower-cased, the default port dropped, dot segments resolved, the rest encoded
      {"HTTPS://Example.COM:443/a/./b/../c?x y#f g", "https://example.com/a/c?x%20y#f%20g"},
      {"  http://h  ", "http://h/"},
      {"http://h:0080", "http://h/"},
      {"http://h:8080", "http://h:8080/"},
      {"http://h/%2e%2E/x", "http://h/x"},
      {"http://h/a%2fb", "http://h/a%2fb"},
      {"http://h/{}^`\"<>", "http://h/%7B%7D%5E%60%22%3C%3E"},
      {"https://h/?'", "https://h/?%27"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http://h/\xc3\xa9", "http://h/%C3%A9"},
      // hosts: IPv4 in any form, IPv6 compressed, names decoded and mapped to ASCII
      {"http://127.1", "http://127.0.0.1/"},
      {"http://2130706433:8080/", "http://127.0.0.1:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://%6Cocal%48ost/", "http://localhost/"},
      {"http://b\xc3\xbc" "cher.de/", "http://xn--bcher-kva.de/"},
      // credentials: the last "@" ends them, the first ":" splits them
      {"http://user:p@ss@h/", "http://user:p%40ss@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://:secret@h/", "http://:secret@h/"},
      // other schemes: opaque hosts and paths
      {"foo://Host/A?b'#c", "foo://Host/A?b'#c"},
      {"foo:bar baz", "foo:bar baz"},
      {"foo:/a/../b", "foo:/b"},
      {"foo://", "foo://"},
      {"foo://h?q", "foo://h?q"},
      {"chrome-error://chromewebdata/", "chrome-error://chromewebdata/"},
      {"data:text/html,<b>hi</b>", "data:text/html,<b>hi</b>"},
      {"file:///C|/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file:x", "file:///x"},
      // not absolute URLs
      {"", ""},
      {"//h/x", ""},
      {"not a url", ""},
      {"http://", ""},
      {"http://exa mple.com/", ""},
      {"http://:80/", ""},
      {"http://h:65536/", ""},
      {"http://h:8a/", ""},
      {"http://1.2.3.256/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://999999999999/", ""},
      {"http://foo.09/", ""},
      {"http://[::1/", ""},
      {"http://[::1]x/", ""},
      {"http://user@/x", ""},
      {"foo://:80/", ""},
  };
  for (const auto& [text, href] : cases) {
    const auto parsed = parse_web_url(text);
    EXPECT_EQ(parsed ? parsed->href() : "", href) << text;
  }
}

TEST(WebUrl, PartsAndPorts) {
  const auto url = parse_web_url("HTTP://[0:0::1]:8080/A%20b?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host_kind, HostKind::ipv6);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/A%20b");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(parse_web_url("https://h/")->port, std::nullopt);
  EXPECT_EQ(parse_web_url("https://h/")->port_or_default(), 443);
  EXPECT_EQ(parse_web_url("ws://h/")->port_or_default(), 80);
  EXPECT_EQ(parse_web_url("foo://h/")->port_or_default(), std::nullopt);
  const auto v4 = parse_web_url("http://127.1/");
  EXPECT_EQ(v4->host_kind, HostKind::ipv4);
  EXPECT_EQ(v4->ipv4, 0x7f000001u);
  EXPECT_EQ(percent_decode("a%41%zz%4"), "aA%zz%4");
}

}  // namespace
}  // namespace vq::net
