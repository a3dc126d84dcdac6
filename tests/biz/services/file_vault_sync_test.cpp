#include "biz/services/file_vault_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::services {
namespace {

using nlohmann::json;

const json kEnvelope = {{"ciphertextBase64", " c "}, {"nonceBase64", "n"}};

TEST(VaultEnvelope, FoundWhereverThePayloadPutsIt) {
  const json payloads[] = {
      {{"vault", kEnvelope}},
      kEnvelope,
      {{"envelope", kEnvelope}},
      {{"vaultEnvelope", kEnvelope}},
      {{"vaultJson", kEnvelope.dump()}},
      {{"vault_json", kEnvelope.dump()}},
      {{"vaultJson", json{{"vault", kEnvelope}}.dump()}},
      // A value of the wrong kind is passed over: the payload itself is the envelope then.
      {{"vault", "text"}, {"ciphertextBase64", " c "}, {"nonceBase64", "n"}},
  };
  for (const json& payload : payloads) {
    test::ScratchDir d;
    EXPECT_EQ(save_vault_envelope(d.path(), payload, 1234), 1234) << payload.dump();
    const auto stored = read_vault_envelope(d.path());
    ASSERT_TRUE(stored) << payload.dump();
    EXPECT_EQ((*stored)["ciphertextBase64"], " c ") << payload.dump();
    EXPECT_EQ((*stored)["version"], 1);
    EXPECT_EQ((*stored)["checksumSha256"], "");
  }
}

TEST(VaultEnvelope, RefusedPayloads) {
  test::ScratchDir d;
  const std::pair<json, std::string> cases[] = {
      {json::array({1, 2}), "payload must be a JSON object"},
      {{{"vaultJson", "{"}}, "invalid vaultJson: "},
      {{{"vaultJson", "[1]"}}, "vaultJson must decode to an object"},
      {{{"ciphertextBase64", "  "}, {"nonceBase64", "n"}}, "ciphertextBase64 and nonceBase64 are required"},
      // The camelCase key decides even when its value is of the wrong type.
      {{{"ciphertextBase64", 5}, {"ciphertext_base64", "c"}, {"nonceBase64", "n"}},
       "ciphertextBase64 and nonceBase64 are required"},
  };
  for (const auto& [payload, text] : cases)
    EXPECT_EQ(test::error_of([&] { save_vault_envelope(d.path(), payload, 1); }).rfind(text, 0), 0u) << payload.dump();
  EXPECT_FALSE(read_vault_envelope(d.path()));
}

TEST(VaultEnvelope, NormalisedOnSaveAndOnRead) {
  test::ScratchDir d;
  const std::pair<json, std::int64_t> stamps[] = {{0, 77}, {-5, 77}, {"123", 77}, {42, 42}};
  for (const auto& [given, stored] : stamps) {
    json e = {{"ciphertext_base64", "c"}, {"nonce_base64", "n"}, {"updatedAtUnixMs", given}, {"version", 7},
              {"checksum_sha256", "sum"}, {"extra", {{"k", 1}}}};
    EXPECT_EQ(save_vault_envelope(d.path(), e, 77), stored) << given.dump();
  }
  const json file = json::parse(test::read_text(d.path() / "core" / "vault_sync.json"));
  EXPECT_EQ(file, json({{"ciphertextBase64", "c"}, {"nonceBase64", "n"}, {"updatedAtUnixMs", 42}, {"version", 7},
                        {"checksumSha256", "sum"}, {"extra", {{"k", 1}}}}));
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "core" / "vault_sync.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A stored file lacking fields reads with their defaults; a broken one reads as none.
  test::write_text(d.path() / "core" / "vault_sync.json", R"({"nonce_base64":"n","other":true})");
  EXPECT_EQ(read_vault_envelope(d.path()),
            json({{"version", 1}, {"ciphertextBase64", ""}, {"nonceBase64", "n"}, {"updatedAtUnixMs", 0},
                  {"checksumSha256", ""}, {"other", true}}));
  test::write_text(d.path() / "core" / "vault_sync.json", "[]");
  EXPECT_FALSE(read_vault_envelope(d.path()));
}

}  // namespace
}  // namespace vq::services
