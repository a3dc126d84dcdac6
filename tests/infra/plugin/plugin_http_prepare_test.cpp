// Preparing a guest's HTTP request: the network check, where the credential may go, media
// handles, the time limit and the choice of client. Nothing here touches the network.
#include "infra/plugin/plugin_http_prepare.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/fs/regular_file.hpp"
#include "support/scratch_dir.hpp"

namespace vq::plugin {
namespace {

constexpr std::string_view kMismatched = "[PERMISSION_DENIED] credential cannot be sent to mismatched host";

struct Fixture : ::testing::Test {
  Fixture() {
    context.network.outboundDomains = {"*.example.com"};
    context.network.allowedHosts = {"other.test", "127.0.0.1"};
    context.credential = "  sk-secret  ";
    context.allowed_base_url = "https://api.example.com/v1";
    context.clients = build_plugin_http_clients();
  }

  std::variant<PreparedHttpRequest, std::string> prepare(HttpRequest r) const {
    return prepare_plugin_http_request(context, std::move(r));
  }
  static HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt, std::nullopt}; }

  std::string failure(HttpRequest r) const {
    auto p = prepare(std::move(r));
    return std::holds_alternative<std::string>(p) ? std::get<std::string>(p) : "(prepared)";
  }
  PreparedHttpRequest ok(HttpRequest r) const {
    auto p = prepare(std::move(r));
    if (auto* f = std::get_if<std::string>(&p)) ADD_FAILURE() << *f;
    return std::holds_alternative<PreparedHttpRequest>(p) ? std::get<PreparedHttpRequest>(std::move(p))
                                                          : PreparedHttpRequest{};
  }

  PluginHttpContext context;
};

TEST_F(Fixture, CredentialGoesOnlyWhereThePlaceholderIsAllowed) {
  struct Case {
    std::string url;
    std::string expected;  // the prepared URL, or the failure
  } cases[] = {
      {"https://undeclared.test/", "[PERMISSION_DENIED] network access to https://undeclared.test/ is not declared in manifest"},
      {"https://undeclared.test/?k={{credential}}",
       "[PERMISSION_DENIED] network access to https://undeclared.test/?k={{credential}} is not declared in manifest"},
      {"https://api.example.com/v1?key={{credential}}", "https://api.example.com/v1?key=sk-secret"},
      {"https://deep.api.example.com/v1?key={{credential}}", "https://deep.api.example.com/v1?key=sk-secret"},
      {"https://{{credential}}.example.com/", std::string(kMismatched)},
      {"https://{{credential}}/", "[PERMISSION_DENIED] network access to https://{{credential}}/ is not declared in manifest"},
      {"https://{{credential}}@api.example.com/", "https://sk-secret@api.example.com/"},
      {"https://other.test/?k={{credential}}", std::string(kMismatched)},  // allowed host, not a credential host
      {"https://api.example.com/plain", "https://api.example.com/plain"},
  };
  for (const Case& c : cases) {
    auto p = prepare(get(c.url));
    const std::string got = std::holds_alternative<std::string>(p) ? std::get<std::string>(p)
                                                                     : std::get<PreparedHttpRequest>(p).url;
    EXPECT_EQ(got, c.expected) << c.url;
  }
}

TEST_F(Fixture, SubstitutedUrlMustKeepItsHost) {
  context.credential = "a/b";  // ends the authority early once placed as the user name
  EXPECT_EQ(failure(get("https://{{credential}}@api.example.com/")), kMismatched);
}

TEST_F(Fixture, MissingCredentialOnlyMattersWhenThePlaceholderIsUsed) {
  for (std::optional<std::string> credential : {std::optional<std::string>(), std::optional<std::string>("  \t")}) {
    context.credential = credential;
    EXPECT_EQ(failure(get("https://api.example.com/?k={{credential}}")), "[AUTH_REQUIRED] missing credential");
    EXPECT_EQ(ok(get("https://api.example.com/")).url, "https://api.example.com/");
  }
}

TEST_F(Fixture, WildcardDomainsLeaveOnlyTheBaseHost) {
  context.network.outboundDomains = {" * "};
  context.network.allowedHosts = {"api.example.com", "other.test"};
  EXPECT_EQ(ok(get("https://api.example.com/?k={{credential}}")).url, "https://api.example.com/?k=sk-secret");
  EXPECT_EQ(failure(get("https://other.test/?k={{credential}}")), kMismatched);
}

TEST_F(Fixture, SpecificDomainsTakeTheCredentialToTheirNamesOnly) {
  context.allowed_base_url.reset();
  context.network.outboundDomains = {"*.D.test."};
  context.network.allowedHosts = {"d.test", "a.d.test", "xd.test"};
  EXPECT_EQ(ok(get("https://d.test/?k={{credential}}")).url, "https://d.test/?k=sk-secret");
  EXPECT_EQ(ok(get("https://a.d.test/?k={{credential}}")).url, "https://a.d.test/?k=sk-secret");
  EXPECT_EQ(failure(get("https://xd.test/?k={{credential}}")), kMismatched);
}

TEST_F(Fixture, HeadersAndTextBodyGetTheCredential) {
  HttpRequest r = get("https://api.example.com/");
  r.headers = {{"Authorization", "Bearer {{credential}}"}, {"X-Other", "plain"}};
  r.body = std::string("token={{credential}}");
  const auto p = ok(r);
  EXPECT_EQ(p.headers, (HeaderPairs{{"Authorization", "Bearer sk-secret"}, {"X-Other", "plain"}}));
  EXPECT_EQ(std::get<std::string>(*p.body), "token=sk-secret");
  EXPECT_EQ(p.credential, "  sk-secret  ");
}

// A channel connector relays users' text: "{{credential}}" in it is sent as it is, credential or not.
TEST_F(Fixture, ChannelRequestsSendThePlaceholderTextAsItIs) {
  context.credential_placeholder = false;
  for (std::optional<std::string> credential : {std::optional<std::string>(), std::optional<std::string>("sk")}) {
    context.credential = credential;
    HttpRequest r = get("https://api.example.com/?q={{credential}}");
    r.headers = {{"X-Note", "{{credential}}"}};
    r.body = std::string("say {{credential}}");
    const auto p = ok(r);
    EXPECT_EQ(p.url, "https://api.example.com/?q={{credential}}");
    EXPECT_EQ(p.headers, (HeaderPairs{{"X-Note", "{{credential}}"}}));
    ASSERT_TRUE(p.body);
    EXPECT_EQ(std::get<std::string>(*p.body), "say {{credential}}");
  }
}

TEST_F(Fixture, MediaHandlesBecomeFileParts) {
  test::ScratchDir dir;
  const auto file = dir.path() / "photo.png";
  std::ofstream(file) << "PNGDATA";
  context.media_handles = {
      {std::string("first"), "media://7", "image/png", " shot.png "},
      {std::string("second"), "7", "", ""},
      {file, "media://8", "image/png", "photo.png"},
      {dir.path() / "gone.png", "media://9", "", ""},
  };
  HttpRequest r = get("https://api.example.com/upload");
  r.body = std::vector<FormPart>{
      {"file", "media://7", std::string("  "), std::nullopt},
      {"other", "media://8", std::string("named.png"), std::string("image/jpeg")},
      {"note", "hello", std::string("x.txt"), std::string("text/plain")},
  };
  const auto p = ok(r);
  const auto& parts = std::get<std::vector<PreparedPart>>(*p.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].media);
  EXPECT_EQ(parts[0].value, "first");
  EXPECT_EQ(parts[0].filename, "shot.png");
  EXPECT_EQ(parts[0].content_type, "image/png");
  EXPECT_EQ(parts[1].value, "PNGDATA");
  EXPECT_EQ(parts[1].filename, "named.png");
  EXPECT_EQ(parts[1].content_type, "image/jpeg");
  EXPECT_FALSE(parts[2].media);
  EXPECT_EQ(parts[2].value, "hello");
  EXPECT_FALSE(parts[2].filename);
  EXPECT_FALSE(parts[2].content_type);

  r.body = std::vector<FormPart>{{"f", "media://404", std::nullopt, std::nullopt}};
  EXPECT_EQ(failure(r), "[INVALID_ARGUMENT] media handle `404` was not provided");
  r.body = std::vector<FormPart>{{"f", "media://9", std::nullopt, std::nullopt}};
  EXPECT_EQ(failure(r), "[INVALID_ARGUMENT] failed to read media handle `media://9` (entity not found)");
}

// A media handle's file was resolved to its real path inside the call's folders; what is there
// when the request is prepared is opened without following any link and without waiting, and
// read no further than the stated bound. Each refusal leaves the request unsent and the file as
// it was.
TEST_F(Fixture, MediaHandleFilesAreOpenedWithoutLinksOrWaiting) {
  test::ScratchDir dir;
  const auto base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "ws");
  std::filesystem::create_directories(base / "outside");
  std::ofstream(base / "outside" / "secret.txt") << "SECRET";
  std::filesystem::create_symlink(base / "outside" / "secret.txt", base / "ws" / "leak.png");
  std::filesystem::create_directory_symlink(base / "outside", base / "ws" / "out");
  ASSERT_EQ(::mkfifo((base / "ws" / "pipe.png").c_str(), 0600), 0);
  {
    std::ofstream big(base / "ws" / "big.png");
    big.seekp(static_cast<std::streamoff>(kWholeReadBound));
    big << 'x';  // one byte past the bound; sparse
  }
  struct Case {
    std::filesystem::path file;
    std::string reason;
  };
  const std::vector<Case> cases{
      {base / "ws" / "leak.png", "a link on its path"},
      {base / "ws" / "out" / "secret.txt", "a link on its path"},
      {base / "ws" / "pipe.png", "a FIFO, not a regular file"},
      {base / "ws" / "big.png", "larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    context.media_handles = {{c.file, "media://1", "image/png", "x.png"}};
    HttpRequest r = get("https://api.example.com/upload");
    r.body = std::vector<FormPart>{{"f", "media://1", std::nullopt, std::nullopt}};
    EXPECT_EQ(failure(r), "[INVALID_ARGUMENT] failed to read media handle `media://1` (" + c.reason + ")")
        << c.file;
  }
  std::ifstream secret(base / "outside" / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "SECRET");
}

TEST(PluginHttpTimeLimit, DefaultsAndClamps) {
  using std::chrono::milliseconds;
  EXPECT_EQ(plugin_http_time_limit(std::nullopt), milliseconds(30'000));
  EXPECT_EQ(plugin_http_time_limit(0), milliseconds(0));
  EXPECT_EQ(plugin_http_time_limit(120'000), milliseconds(120'000));
  EXPECT_EQ(plugin_http_time_limit(200'000), milliseconds(120'000));
  EXPECT_EQ(plugin_http_time_limit(500'000), milliseconds(120'000));
}

TEST_F(Fixture, ClientChoiceFollowsLoopbackThenProviderProxy) {
  context.provider_proxy = "10.0.0.1:3128";
  const ProxyRoute loopback = ok(get("http://127.0.0.1:9/")).client.route_for("http");
  EXPECT_EQ(loopback.url, "");
  EXPECT_EQ(loopback.no_proxy, "*");

  struct Case {
    std::string proxy;
    std::string route;  // "" for the invalid-proxy failure
  } cases[] = {
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"proxy.local:8080", "http://proxy.local:8080"},
      {" socks5://p.test ", "http://p.test:1080"},
      {"socks5h://p.test:9050", "http://p.test:9050"},
      {"https://p.test", "https://p.test:443"},
      {"http://[bad", ""},
  };
  for (const Case& c : cases) {
    context.provider_proxy = c.proxy;
    auto p = prepare(get("https://api.example.com/"));
    if (c.route.empty()) {
      EXPECT_EQ(std::get<std::string>(p), "[INVALID_ARGUMENT] invalid provider proxy") << c.proxy;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PreparedHttpRequest>(p)) << c.proxy;
    EXPECT_EQ(std::get<PreparedHttpRequest>(p).client.route_for("https").url, c.route) << c.proxy;
  }
  context.provider_proxy = "http://user:p%40ss@p.test:1";
  const ProxyRoute authed = ok(get("https://api.example.com/")).client.route_for("https");
  EXPECT_EQ(authed.user, "user");
  EXPECT_EQ(authed.password, "p@ss");
}

}  // namespace
}  // namespace vq::plugin
