// The relay settings file: creation, loading rules, token checks, reload overrides.
#include "infra/browser_relay/relay_config.hpp"

#include "common/util/digest.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include <cstdlib>
#include <system_error>
#include <sys/stat.h>

namespace vq::relay {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kDigestOfTok = sha256_hex("tok");

TEST(RelayConfig, FirstStartCreatesAPrivateFileOnce) {
  test::ScratchDir dir;
  const fs::path path = relay_config_path(dir.path());
  create_relay_config_if_missing(path, std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json doc = json::parse(test::read_text(path));
  EXPECT_EQ(doc.at("schemaVersion"), 1);
  EXPECT_EQ(doc.at("port"), kDefaultRelayPort);
  const std::string token = doc.at("plainToken");
  EXPECT_EQ(token.size(), kPairTokenPrefix.size() + 48);
  EXPECT_EQ(doc.at("tokenSha256"), sha256_hex(token));
  EXPECT_TRUE(doc.at("tokenUpdatedAt").get<std::string>().ends_with("+00:00"));
  const std::string before = test::read_text(path);
  create_relay_config_if_missing(path, std::nullopt);
  EXPECT_EQ(test::read_text(path), before);
  const RelayConfigState state = load_relay_config(path, std::nullopt);
  EXPECT_TRUE(verify_pair_token(state, token));
  EXPECT_FALSE(verify_pair_token(state, token + "x"));
  EXPECT_FALSE(verify_pair_token(state, ""));
}

TEST(RelayConfig, LoadingRules) {
  struct Case {
    std::string text;
    bool has_digest;
    std::optional<std::string> last_error;
    std::uint16_t port;
  };
  const std::string upper = "  " + std::string(kDigestOfTok.begin(), kDigestOfTok.end()) + "  ";
  const std::vector<Case> cases = {
      {R"({"plainToken":"  tok  "})", true, std::nullopt, kDefaultRelayPort},
      {R"({"tokenSha256":")" + upper + R"(","port":19900})", true, std::nullopt, 19900},
      {R"({"tokenSha256":")" + kDigestOfTok.substr(1) + R"(","plainToken":"tok"})", false,
       "browser_relay.json contains invalid tokenSha256 (expected 64 hex chars)", kDefaultRelayPort},
      {R"({"encryptedToken":"x"})", false,
       "browser_relay.json contains encryptedToken without tokenSha256; push tokenSha256 via POST "
       "/api/v1/browser/relay/reload or write tokenSha256 to file",
       kDefaultRelayPort},
      {R"({"lastExportDir":"/x"})", false, "browser_relay.json does not contain tokenSha256 or plainToken",
       kDefaultRelayPort},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const fs::path path = relay_config_path(dir.path());
    test::write_text(path, c.text);
    const RelayConfigState state = load_relay_config(path, std::nullopt);
    EXPECT_EQ(state.has_digest, c.has_digest) << c.text;
    EXPECT_EQ(state.last_error, c.last_error) << c.text;
    EXPECT_EQ(state.port, c.port) << c.text;
    if (c.has_digest) {
      EXPECT_TRUE(verify_pair_token(state, "tok")) << c.text;
    }
  }
  test::ScratchDir dir;
  const fs::path path = relay_config_path(dir.path());
  EXPECT_EQ(load_relay_config(path, std::nullopt).last_error, "browser_relay.json not found at " + path.string());
  for (std::string bad : {R"({"port":70000})", R"({"port":-1})", R"({"plainToken":5})", "[1,"}) {
    test::write_text(path, bad);
    EXPECT_TRUE(test::error_of([&] { load_relay_config(path, std::nullopt); }).starts_with("parse relay config "))
        << bad;
  }
  // Settings over 1 MiB are not read at all.
  test::write_text(path, R"({"plainToken":"tok"})" + std::string(1 << 20, ' '));
  EXPECT_EQ(test::error_of([&] { load_relay_config(path, std::nullopt); }),
            "read relay config " + path.string() + ": File too large (os error 27)");
  // The system's failures end with its message and number.
  const struct {
    const char* what;
    std::function<void()> run;
    std::string message;
  } rows[] = {
      {"settings folder blocked by a file",
       [&] { create_relay_config_if_missing(path / "sub" / "browser_relay.json", std::nullopt); },
       "create relay config dir " + (path / "sub").string() + ": Not a directory (os error 20)"},
  };
  for (const auto& row : rows) EXPECT_EQ(test::error_of(row.run), row.message) << row.what;
  // A folder where no file may be made (sysfs): the temporary file's failure carries the same form.
  const std::string temp_failure =
      test::error_of([] { create_relay_config_if_missing("/sys/browser_relay.json", std::nullopt); });
  EXPECT_TRUE(std::regex_match(temp_failure, std::regex(R"(create temp relay config /sys/\.browser_relay\.json\.tmp\.)"
                                                        R"([0-9a-f-]+: [^()]+ \(os error [0-9]+\))")))
      << temp_failure;
}

TEST(RelayConfig, DocumentForm) {
  const PersistedBrowserRelayConfig read = read_browser_relay_config(R"({"schemaVersion":1,"plainToken":"t"})");
  EXPECT_EQ(write_browser_relay_config(read),
            "{\n  \"schemaVersion\": 1,\n  \"port\": 19820,\n  \"plainToken\": \"t\"\n}");
  EXPECT_EQ(read_browser_relay_config("{}"), PersistedBrowserRelayConfig{});
}

TEST(RelayConfig, EnvironmentPortText) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"0", std::nullopt}, {"-5", std::nullopt}, {"70000", std::nullopt}, {"abc", std::nullopt},
      {"", std::nullopt},  {"+19900", 19900},    {" 19901 ", 19901},     {"0019902", 19902},
      {"+000019903", 19903}, {"0000000", std::nullopt}, {"00065536", std::nullopt}, {"+", std::nullopt}};
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_relay_port_text(text), port) << text;
}

TEST(RelayConfig, ReloadOverrides) {
  const FileFingerprint now{true, 1, 10};
  EXPECT_EQ(test::error_of([&] {
              parse_reload_request({std::string("abc"), std::nullopt, std::nullopt, 0}, now);
            }),
            "[INVALID_ARGUMENT] tokenSha256 must be 64 hex characters");
  EXPECT_FALSE(parse_reload_request({}, now));
  // pairToken wins over plainToken; tokenSha256 over both.
  const auto pair = parse_reload_request({std::nullopt, std::string("plain"), std::string("pair"), 0}, now);
  EXPECT_EQ(pair->digest_hex, sha256_hex("pair"));
  const auto digest = parse_reload_request({kDigestOfTok, std::string("plain"), std::string("pair"), 0}, now);
  EXPECT_EQ(digest->digest_hex, kDigestOfTok);

  // A pushed digest holds while the file has none of its own or has not changed since.
  test::ScratchDir dir;
  const fs::path path = relay_config_path(dir.path());
  test::write_text(path, R"({"port":19820})");
  const auto pushed =
      parse_reload_request({std::nullopt, std::string("pushed"), std::nullopt, 0}, file_fingerprint(path));
  RelayConfigState state = load_relay_config(path, std::nullopt);
  merge_reload_override(state, *pushed);
  EXPECT_TRUE(verify_pair_token(state, "pushed"));
  EXPECT_EQ(state.source, RelayTokenSource::reload_override);
  test::write_text(path, R"({"plainToken":"own","port":19820,"lastExportDir":"changed"})");
  state = load_relay_config(path, std::nullopt);
  merge_reload_override(state, *pushed);
  EXPECT_TRUE(verify_pair_token(state, "own"));
  EXPECT_FALSE(verify_pair_token(state, "pushed"));
}

}  // namespace
}  // namespace vq::relay
