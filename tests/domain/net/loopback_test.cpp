#include "domain/net/loopback.hpp"

#include <gtest/gtest.h>

namespace vq::net {
namespace {

TEST(LoopbackUrl, Table) {
  const struct {
    const char* url;
    bool loopback;
  } cases[] = {
      // names
      {"http://localhost", true},
      {"http://LOCALHOST/v1", true},
      {"HTTPS://LocalHost:8443", true},
      {"http://localhost./", true},
      {"http://api.localhost:8080/x", true},
      {"http://user:secret@localhost:3000/", true},
      {"http://local%68ost/", true},
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",
       true},  // full-width letters map to "localhost"
      {"  http://localhost/  ", true},
      {"http:\\\\localhost\\x", true},
      {"ws://localhost:9222/devtools", true},
      {"foo://LOCALHOST/x", true},
      {"http://localhost.example.com", false},
      {"http://mylocalhost", false},
      {"http://localhost:99999/", false},  // not a URL: port out of range
      {"http://localhost:80a/", false},
      // IPv4
      {"http://127.0.0.1:11434", true},
      {"http://127.1.2.3/", true},
      {"http://127.1/", true},
      {"http://2130706433/", true},
      {"http://0x7f.0.0.1/", true},
      {"http://0.0.0.0/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://10.0.0.1/", false},
      // IPv6
      {"http://[::1]/", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::2]/", false},
      {"http://[::1/", false},
      // no host or no URL
      {"localhost:8080", false},
      {"foo:localhost", false},
      {"file://localhost/etc/hosts", false},
      {"file://127.0.0.1/x", true},
      {"http://", false},
      {"", false},
      {"not a url", false},
      {"//localhost/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(LoopbackUrl, ProxiesOffOnlyForLoopback) {
  const ProxySettings configured{"http://proxy.example:3128", true};
  EXPECT_EQ(no_proxy_for_loopback(configured, "http://127.0.0.1:1234/v1"), (ProxySettings{std::nullopt, false}));
  EXPECT_EQ(no_proxy_for_loopback(configured, "https://api.example.com/v1"), configured);
  EXPECT_EQ(no_proxy_for_loopback(configured, "not a url"), configured);
}

}  // namespace
}  // namespace vq::net
