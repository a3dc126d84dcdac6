// Reading an extension's network declaration, and the URL check every outbound plugin
// request passes.
#include "domain/extension/network_permissions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/extension/network_url.hpp"

namespace vq::extension {
namespace {

std::string read_error(std::string_view text) {
  auto r = read_network_permissions(nlohmann::json::parse(text));
  auto* error = std::get_if<std::string>(&r);
  return error ? *error : "";
}

NetworkPermissions read_ok(std::string_view text) {
  auto r = read_network_permissions(nlohmann::json::parse(text));
  EXPECT_TRUE(std::holds_alternative<NetworkPermissions>(r)) << std::get<std::string>(r);
  return std::get<NetworkPermissions>(r);
}

TEST(NetworkPermissions, ReadsBothSpellingsAndRefusesWhatItCannotRead) {
  EXPECT_EQ(read_ok("{}"), NetworkPermissions{});
  const auto p = read_ok(R"({"allow_outbound":true,"outboundDomains":["*.a.com"],"allowed_hosts":["h"],
                             "allowedPorts":[443,65535],"other":1})");
  EXPECT_TRUE(p.allow_outbound);
  EXPECT_EQ(p.outboundDomains, std::vector<std::string>{"*.a.com"});
  EXPECT_EQ(p.allowedHosts, std::vector<std::string>{"h"});
  EXPECT_EQ(p.allowedPorts, (std::vector<std::uint16_t>{443, 65535}));
  EXPECT_FALSE(read_ok(R"({"allowOutbound":true})").allow_outbound);
  EXPECT_EQ(read_ok(R"([true,["d"]])").outboundDomains, std::vector<std::string>{"d"});

  EXPECT_NE(read_error(R"({"outboundDomains":[],"outbound_domains":[]})").find("duplicate field `outbound_domains`"),
            std::string::npos);
  EXPECT_NE(read_error(R"({"allowed_ports":[65536]})").find("invalid value"), std::string::npos);
  EXPECT_NE(read_error(R"({"allowed_ports":[-1]})").find("invalid value"), std::string::npos);
  EXPECT_NE(read_error(R"({"allowed_ports":[443.0]})").find("invalid type"), std::string::npos);
  EXPECT_NE(read_error(R"({"allow_outbound":null})").find("invalid type"), std::string::npos);
  EXPECT_FALSE(read_error(R"("text")").empty());
}

TEST(NetworkPermissions, AllowsOnlyDeclaredHostsOnAllowedPorts) {
  NetworkPermissions domains;
  domains.outboundDomains = {"*.example.com", "", "*."};
  NetworkPermissions hosts;
  hosts.allowedHosts = {"api.local.test", "API.Other.test"};
  hosts.allowedPorts = {8443};
  NetworkPermissions wildcard;
  wildcard.outboundDomains = {"*", "*.*"};
  NetworkPermissions outbound_only;
  outbound_only.allow_outbound = true;

  struct Case {
    const NetworkPermissions* network;
    std::string url;
    bool allowed;
  } cases[] = {
      {&domains, "https://example.com/x", true},
      {&domains, "https://api.example.com:9/x", true},
      {&domains, "https://API.Example.COM/x", true},
      {&domains, "https://badexample.com/", false},
      {&domains, "https://example.com.evil.net/", false},
      {&domains, "not a url", false},
      {&domains, "mailto:someone@example.com", false},
      {&domains, "https://{{credential}}.example.com/", true},  // refused later, by the credential rule
      {&domains, "https://api.example.com/v1?key={{credential}}", true},
      {&hosts, "https://api.local.test/", false},  // port 443 is not allowed
      {&hosts, "https://api.local.test:8443/", true},
      {&hosts, "https://other.test:8443/", false},
      {&hosts, "https://API.Local.TEST:8443/", true},
      {&hosts, "https://api.other.test:8443/", false},  // an entry is compared as written
      {&wildcard, "https://example.com/", false},
      {&outbound_only, "https://example.com/", false},
      // A host whose decoded form holds a NUL or another control character: as text it lies
      // under an allowed domain, a resolver reads it as the name before the NUL.
      {&domains, "ws://localhost%00.example.com:8080/", false},
      {&domains, "https://127.0.0.1%00.example.com/", false},
      {&domains, std::string("https://localhost\0.example.com/", 31), false},
      {&domains, "https://a%0a.example.com/", false},
      {&domains, "https://a%7f.example.com/", false},
      {&domains, "https://%61pi.example.com/", true},  // an escape of a plain letter is that letter
      {&domains, "https://api.example.com/%00", true},  // a NUL in the path names no host
  };
  for (const Case& c : cases) EXPECT_EQ(network_allows_url(*c.network, c.url), c.allowed) << c.url;
}

// What is allowed is what a connection is made from: the judged host and port, never a second
// reading of the text.
TEST(NetworkPermissions, TheJudgedTargetIsTheAllowedHost) {
  NetworkPermissions domains;
  domains.outboundDomains = {"example.com"};
  const auto judged = network_allowed_target(domains, "WSS://%61pi.Example.com:8443/path?q=1#f");
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->scheme, "wss");
  EXPECT_EQ(judged->host, "api.example.com");
  EXPECT_EQ(url_port_or_default(*judged), 8443);
  EXPECT_EQ(judged->text.find('#'), std::string::npos);
  EXPECT_FALSE(network_allowed_target(domains, "ws://localhost%00.example.com/"));
  EXPECT_FALSE(parse_url("http://localhost%00.example.com/"));
}

TEST(NetworkUrl, ResolvesReferencesAndKeepsEncodedForms) {
  EXPECT_EQ(resolve_url("http://a.test/x/y?q=1", "../z"), "http://a.test/z");
  EXPECT_EQ(resolve_url("http://a.test/x", "//b.test/p"), "http://b.test/p");
  EXPECT_EQ(resolve_url("http://a.test/x", "ftp://c.test/"), "ftp://c.test/");
  const auto url = parse_url("HTTP://User:{{p}}@Host.Test:8080/a b?k={{credential}}#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "host.test");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->password, "%7B%7Bp%7D%7D");
  EXPECT_EQ(url->text, "http://User:%7B%7Bp%7D%7D@host.test:8080/a%20b?k=%7B%7Bcredential%7D%7D");
  EXPECT_FALSE(parse_url("http://host:70000/"));
}

}  // namespace
}  // namespace vq::extension
