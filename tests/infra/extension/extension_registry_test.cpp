#include "infra/extension/extension_registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/runtime/runtime.hpp"
#include "common/util/digest.hpp"
#include "support/error_of.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct RegistryEnv {
  explicit RegistryEnv(const std::string& value) {
    ::setenv("VELQUINE_EXTENSION_REGISTRY_URL", value.c_str(), 1);
    invalidate_registry_index_cache();
  }
  ~RegistryEnv() {
    ::unsetenv("VELQUINE_EXTENSION_REGISTRY_URL");
    invalidate_registry_index_cache();
  }
};

TEST(ExtensionRegistry, AddressRules) {
  const std::string kScheme = "[INVALID_ARGUMENT] bundle URL must use HTTPS or loopback HTTP without credentials";
  struct Case {
    const char* url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://example.com/a.tar.gz", ""},
      {"http://127.0.0.1:8080/a.tar.gz", ""},
      {"http://localhost/a.tar.gz", ""},
      {"http://[::1]/a.tar.gz", ""},
      {"http://[0:0:0:0:0:0:0:1]/a.tar.gz", ""},
      {"http://127.0.0.2:8080/a.tar.gz", ""},
      {"http://LOCALHOST/a.tar.gz", ""},
      {"http://127.0.0.999/a.tar.gz", kScheme},
      {"http://127.example.com/a.tar.gz", kScheme},
      {"http://[::ffff:127.0.0.1]/a.tar.gz", kScheme},
      {"http://localhost.example.com/a.tar.gz", kScheme},
      {"http://example.com/a.tar.gz", kScheme},
      {"https://user:pw@example.com/a.tar.gz", kScheme},
      {"ftp://example.com/a.tar.gz", kScheme},
      {"not a url", "[INVALID_ARGUMENT] invalid bundle URL"},
      {"https://example.com/a.zip", "[INVALID_ARGUMENT] bundle URL must point to a .tar.gz archive"},
      {"https://example.com/a.zip?x=.tar.gz", "[INVALID_ARGUMENT] bundle URL must point to a .tar.gz archive"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of([&] { check_archive_url(c.url); });
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << c.url;
  }
}

TEST(ExtensionRegistry, IndexUrlFromTheEnvironment) {
  {
    RegistryEnv env("   ");
    EXPECT_TRUE(registry_index_url().starts_with("https://"));
    EXPECT_TRUE(registry_index_url().ends_with("/extensions/index.json"));
  }
  RegistryEnv env("  http://127.0.0.1:1/index.json ");
  EXPECT_EQ(registry_index_url(), "http://127.0.0.1:1/index.json");
}

TEST(ExtensionRegistry, PackageSummary) {
  const json bare{{"id", "@acme/x"}, {"name", "X"}, {"version", "1.0.0"}, {"archiveUrl", "https://h/x.tar.gz"}};
  const json s = registry_package_summary(bare);
  EXPECT_EQ(s["source"], "@acme/x@1.0.0");
  EXPECT_EQ(s["tools"], json::array());
  EXPECT_TRUE(s["remoteSha256"].is_null());
  EXPECT_TRUE(s["archiveSize"].is_null());
  EXPECT_EQ(s["remoteArchiveUrl"], "https://h/x.tar.gz");
  EXPECT_FALSE(s.contains("description"));

  json counted = bare;
  counted["counts"] = {{"tools", 4}};
  counted["sha256"] = "AB";
  counted["size"] = 10;
  const json c = registry_package_summary(counted);
  EXPECT_EQ(c["remoteSha256"], "AB");
  EXPECT_EQ(c["archiveSize"], 10);
  EXPECT_NE(c.dump().find("\"tools\""), std::string::npos);
}

TEST(ExtensionRegistry, IndexIsFilteredCachedAndOutagesAreErrors) {
  test::LoopbackHttpServer server;
  const json index{
      {"schemaVersion", 1},
      {"packages",
       json::array(
           {json{{"id", "@acme/ok"}, {"name", "Ok"}, {"version", "1.0.0"}, {"archiveUrl", server.url("/ok.tar.gz")}},
            json{{"id", "acme/noat"}, {"name", "No at"}, {"version", "1.0.0"}, {"archiveUrl", server.url("/a.tar.gz")}},
            json{{"id", "@acme/zip"}, {"name", "Zip"}, {"version", "1.0.0"}, {"archiveUrl", server.url("/a.zip")}},
            json{{"id", "@acme/badv"},
                 {"name", "Bad version"},
                 {"version", "x"},
                 {"archiveUrl", server.url("/b.tar.gz")}}})}};
  server.on("/index.json", test::ScriptedResponse{200, {}, index.dump()});
  server.on("/moved.json", test::ScriptedResponse{302, {{"location", server.url("/index.json")}}, ""});
  {
    RegistryEnv env(server.url("/index.json"));
    const RegistryIndex got = fetch_registry_index();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].id, "@acme.ok");
    fetch_registry_index();
    EXPECT_EQ(server.requests().size(), 1u);  // kept for a minute
    // The client is the plain one: it names no user agent.
    EXPECT_FALSE(server.requests()[0].has_header("user-agent"));
  }
  {
    // A redirect, even to the same server, is a failed fetch: it is not followed.
    RegistryEnv env(server.url("/moved.json"));
    EXPECT_EQ(error_of([] { fetch_registry_index(); }),
              "[UNAVAILABLE] extension registry unavailable: index returned HTTP 302");
    EXPECT_EQ(server.requests().size(), 2u);
  }
  {
    // A package without its name refuses the whole document: no partial catalogue.
    server.on("/partial.json",
              test::ScriptedResponse{
                  200, {}, R"({"schemaVersion":1,"packages":[{"id":"@a/b","version":"1.0.0","archiveUrl":"u"}]})"});
    RegistryEnv env(server.url("/partial.json"));
    EXPECT_EQ(error_of([] { fetch_registry_index(); }),
              "[UNAVAILABLE] extension registry unavailable: invalid registry index: missing field `name` at line 1 "
              "column 79");
  }
  {
    RegistryEnv env(server.url("/missing.json"));
    EXPECT_EQ(error_of([] { fetch_registry_index(); }),
              "[UNAVAILABLE] extension registry unavailable: index returned HTTP 404");
    // A failed fetch is kept for the minute like an index: it is not tried again meanwhile.
    const std::size_t sent = server.requests().size();
    EXPECT_EQ(error_of([] { fetch_registry_index(); }),
              "[UNAVAILABLE] extension registry unavailable: index returned HTTP 404");
    EXPECT_EQ(server.requests().size(), sent);
  }
  {
    server.on("/v2.json", test::ScriptedResponse{200, {}, R"({"schemaVersion":2,"packages":[]})"});
    RegistryEnv env(server.url("/v2.json"));
    EXPECT_EQ(error_of([] { fetch_registry_index(); }),
              "[UNAVAILABLE] extension registry unavailable: index is not a registry document with schemaVersion 1");
  }
}

TEST(ExtensionRegistry, DownloadChecksStatusSizeAndDigest) {
  test::LoopbackHttpServer server;
  const std::string bytes = "archive bytes";
  server.on("/a.tar.gz", test::ScriptedResponse{200, {}, bytes});
  server.on("/hop.tar.gz", test::ScriptedResponse{302, {{"location", server.url("/a.tar.gz")}}, ""});
  server.on("/away.tar.gz", test::ScriptedResponse{302, {{"location", "http://example.com/a.tar.gz"}}, ""});
  test::ScratchDir dir;
  const fs::path file = dir / "d.part";

  download_bundle_archive_file(server.url("/a.tar.gz"), file, upper(sha256_hex(bytes)));
  EXPECT_EQ(test::read_text(file), bytes);
  fs::remove(file);
  // The download asks for the address as it was judged (its encoded form), not the text again.
  server.on("/b%20c.tar.gz", test::ScriptedResponse{200, {}, bytes});
  download_bundle_archive_file(server.url("/b c.tar.gz"), file, std::nullopt);
  EXPECT_EQ(server.requests().back().target, "/b%20c.tar.gz");
  EXPECT_EQ(test::read_text(file), bytes);
  fs::remove(file);

  EXPECT_EQ(error_of([&] { download_bundle_archive_file(server.url("/a.tar.gz"), file, std::string(64, '0')); }),
            "[CONFLICT] bundle archive SHA-256 does not match registry");
  EXPECT_EQ(error_of([&] { download_bundle_archive_file(server.url("/missing.tar.gz"), file, std::nullopt); }),
            "[UNAVAILABLE] bundle download returned HTTP 404 Not Found");
  // Every failed status names its standard reason phrase, not only the common ones.
  const std::pair<int, std::string> statuses[] = {{411, "411 Length Required"},
                                                  {451, "451 Unavailable For Legal Reasons"},
                                                  {505, "505 HTTP Version Not Supported"}};
  for (const auto& [status, text] : statuses) {
    const std::string target = "/s" + std::to_string(status) + ".tar.gz";
    server.on(target, test::ScriptedResponse{status, {}, ""});
    EXPECT_EQ(error_of([&] { download_bundle_archive_file(server.url(target), file, std::nullopt); }),
              "[UNAVAILABLE] bundle download returned HTTP " + text);
    EXPECT_FALSE(fs::exists(file));
  }
  // A redirect is not followed, to the same server or elsewhere: the 3xx is the answer.
  const std::size_t asked = server.requests().size();
  for (const std::string hop : {"/hop.tar.gz", "/away.tar.gz"}) {
    EXPECT_EQ(error_of([&] { download_bundle_archive_file(server.url(hop), file, std::nullopt); }),
              "[UNAVAILABLE] bundle download returned HTTP 302 Found")
        << hop;
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(server.requests().size(), asked + 2);
  EXPECT_FALSE(fs::exists(file));

  // The announced length decides from the head: past 128 MiB nothing is read, even when the
  // server then breaks off; exactly 128 MiB is read on (and here breaks off as a transfer).
  const auto announcing = [](std::uint64_t length, int status = 200) {
    test::ScriptedResponse r{status, {{"Content-Length", std::to_string(length)}}, std::string(2004, 'x')};
    r.cut_mid_body = true;
    return r;
  };
  server.on("/big.tar.gz", announcing(200'000'000));
  server.on("/over.tar.gz", announcing(kMaxBundleArchiveBytes + 1));
  server.on("/cap.tar.gz", announcing(kMaxBundleArchiveBytes));
  server.on("/gone.tar.gz", announcing(200'000'000, 410));
  const std::pair<std::string, std::string> heads[] = {
      {"/big.tar.gz", "[INVALID_ARGUMENT] bundle archive exceeds 128 MiB"},
      {"/over.tar.gz", "[INVALID_ARGUMENT] bundle archive exceeds 128 MiB"},
      {"/cap.tar.gz", "[UNAVAILABLE] bundle download failed: the connection to 127.0.0.1:" +
                          std::to_string(server.port()) + " broke off"},
      {"/gone.tar.gz", "[UNAVAILABLE] bundle download returned HTTP 410 Gone"}};
  for (const auto& [target, text] : heads) {
    EXPECT_EQ(error_of([&] { download_bundle_archive_file(server.url(target), file, std::nullopt); }), text) << target;
    EXPECT_FALSE(fs::exists(file)) << target;
  }
}

// A download that trickles in forever ends at its total time limit, and one whose awaiter gives
// up ends then: the server sees the connection closed and no partial file stays. An index fetch
// given up is not kept as the registry's state: the next fetch asks again.
TEST(ExtensionRegistry, TransfersEndAtTheirTimeLimitOrWithTheirAwaiter) {
  using namespace std::chrono_literals;
  test::LoopbackHttpServer server;
  test::ScriptedResponse trickle;
  trickle.chunks.assign(400, "x");
  trickle.chunk_delay = 250ms;  // 100 s in all
  server.on("/slow.tar.gz", trickle);
  auto slow_index = std::make_shared<std::atomic<bool>>(true);
  server.on("/index.json", [slow_index](const test::RecordedRequest&) {
    test::ScriptedResponse r{200, {}, R"({"schemaVersion":1,"packages":[]})"};
    if (slow_index->exchange(false)) r.delay = 4s;
    return r;
  });
  test::ScratchDir dir;
  const fs::path file = dir / "d.part";
  const auto closed_within = [&](std::size_t count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (server.closed_connections() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return server.closed_connections() >= count;
  };

  EXPECT_EQ(error_of([&] { download_bundle_archive_file(server.url("/slow.tar.gz"), file, std::nullopt, 1500ms); }),
            "[UNAVAILABLE] bundle download failed: no answer from 127.0.0.1:" + std::to_string(server.port()) +
                " in time");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(closed_within(1, 10s));

  auto runtime = rt::Runtime::create({.worker_threads = 2});
  const std::string url = server.url("/slow.tar.gz");
  auto download = [url, file] { download_bundle_archive_file(url, file, std::nullopt); };
  const bool finished = runtime->block_on(rt::timeout(1s, rt::spawn_blocking(std::move(download))));
  EXPECT_FALSE(finished);
  EXPECT_TRUE(closed_within(2, 10s)) << "the download outlived its awaiter";
  for (int i = 0; i < 200 && fs::exists(file); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(file));

  RegistryEnv env(server.url("/index.json"));
  auto fetch = [] { fetch_registry_index(); };
  EXPECT_FALSE(runtime->block_on(rt::timeout(500ms, rt::spawn_blocking(std::move(fetch)))));
  const RegistryIndex index = fetch_registry_index();  // waits for the given-up fetch to let go
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->empty());
}

}  // namespace
}  // namespace vq::extension
