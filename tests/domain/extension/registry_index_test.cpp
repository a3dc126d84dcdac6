#include "domain/extension/registry_index.hpp"

#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vq::extension {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string registry_error(std::string_view text) {
  return test::any_error_of([&] { parse_remote_registry(text); });
}

TEST(RegistryIndex, ReadsPackagesWithDefaults) {
  EXPECT_EQ(parse_remote_registry(" {\"schemaVersion\":1,\"packages\":[]} \n"), (RemoteRegistry{1, {}}));
  const RemoteRegistry r = parse_remote_registry(R"({
    "schemaVersion": 1, "extra": {"any": [1, 2]},
    "packages": [
      {"id": "@acme/tools", "name": "Tools", "version": "1.2.0", "archiveUrl": "https://x/t.tar.gz",
       "sha256": null, "size": null, "description": null, "unknown": {"deep": true},
       "counts": {"tools": 2, "skills": 1}, "capabilities": {"tools": [{"id": "hello"}]}},
      ["@acme/two", "Two", "2.0.0", "d", "a", true, "https://x/2.tar.gz", "ab", 42, {}, {}]
    ]})");
  ASSERT_EQ(r.packages.size(), 2u);
  const RemotePackage& p = r.packages[0];
  EXPECT_EQ(p.id, "@acme/tools");
  EXPECT_FALSE(p.official);
  EXPECT_FALSE(p.sha256);
  EXPECT_FALSE(p.size);
  EXPECT_FALSE(p.description);
  EXPECT_EQ(p.counts, (std::map<std::string, std::uint64_t>{{"skills", 1}, {"tools", 2}}));
  EXPECT_EQ(p.capabilities.at("tools"), nlohmann::json::parse(R"([{"id":"hello"}])"));
  const RemotePackage& q = r.packages[1];
  EXPECT_TRUE(q.official);
  EXPECT_EQ(q.sha256, "ab");
  EXPECT_EQ(q.size, 42u);
  EXPECT_EQ(remote_package_value(q)["archiveUrl"], "https://x/2.tar.gz");
}

TEST(RegistryIndex, RefusesTheWholeDocument) {
  const std::string pkg = R"("id":"@a/b","name":"B","version":"1.0.0")";
  struct Case {
    std::string text;
    std::string wanted;
  };
  const Case cases[] = {
      {R"({"schemaVersion":1,"packages":[{)" + pkg + "}]}", "missing field `archiveUrl`"},
      {R"({"schemaVersion":1})", "missing field `packages`"},
      {R"({"schemaVersion":1,"schemaVersion":1,"packages":[]})", "duplicate field `schemaVersion`"},
      {R"({"schemaVersion":1,"packages":[{)" + pkg + R"(,"archiveUrl":"u","counts":{"a":1,"b":-1}}]})",
       "invalid value"},
      {R"({"schemaVersion":1,"packages":[{)" + pkg + R"(,"archiveUrl":"u","official":null}]})", "invalid type"},
      {R"({"schemaVersion":1,"packages":[{)" + pkg + R"(,"archiveUrl":"u","capabilities":null}]})", "invalid type"},
      {R"({"schemaVersion":4294967296,"packages":[]})", "invalid value"},
      {R"({"schemaVersion":1.5,"packages":[]})", "invalid type"},
      {R"({"schemaVersion":1,"packages":[]} x)", "trailing characters"},
      {R"([1])", "invalid length 1"},
      {R"([1,[["@acme/arr","Arr","1.0.0",null,null,false,"https://example.invalid/b.tar.gz"]]])",
       "invalid length 7, expected struct RemotePackage with 11 elements"},
      {R"([1,[["@acme/arr","Arr","1.0.0",null,null,false,"https://example.invalid/b.tar.gz",null,null,{}]]])",
       "invalid length 10, expected struct RemotePackage with 11 elements"},
  };
  for (const Case& c : cases) {
    const std::string error = registry_error(c.text);
    EXPECT_THAT(error, HasSubstr(c.wanted)) << c.text;
    EXPECT_THAT(error, HasSubstr(" line ")) << c.text;
  }
}

}  // namespace
}  // namespace vq::extension
