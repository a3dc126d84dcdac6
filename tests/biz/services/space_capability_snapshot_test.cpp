#include "biz/services/space_capability_snapshot.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "domain/extension/provider_driver_spec.hpp"

namespace vq::services {
namespace {

using nlohmann::json;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(SpaceCapabilitySnapshot, ProviderRecordsFollowTheReadinessRules) {
  struct Case {
    const char* what;
    json summary;
    std::optional<std::string> status;  // none: no record
  };
  const std::vector<Case> cases = {
      {"key given", {{"name", "a"}, {"key", "sk-***"}}, "ready"},
      {"no key, auth none in capitals", {{"name", "a"}, {"authType", " NONE "}}, "ready"},
      {"no key, configured credential", {{"name", "a"}, {"credentialStatus", "configured"}}, "ready"},
      {"no key, local", {{"name", "a"}, {"isLocal", true}}, "ready"},
      {"no key at all", {{"name", "a"}, {"key", "  "}}, "unconfigured"},
      {"disabled with a key", {{"name", "a"}, {"key", "k"}, {"enabled", false}}, "disabled"},
      {"blank name", {{"name", "  "}, {"key", "k"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = provider_capability(c.summary);
    ASSERT_EQ(record.has_value(), c.status.has_value()) << c.what;
    if (!record) continue;
    EXPECT_EQ((*record)["status"], *c.status) << c.what;
    EXPECT_EQ((*record)["isReady"], *c.status == "ready") << c.what;
  }
  // Absent optional members and empty lists are left out, not written as null.
  const auto bare = provider_capability({{"name", "p"}, {"protocols", json::array()}, {"models", "m"}});
  EXPECT_EQ(keys_of(*bare), (std::vector<std::string>{"enabled", "id", "isReady", "name", "status"}));
  EXPECT_EQ((*bare)["id"], "p");
  const auto full = provider_capability({{"id", "i"}, {"name", "p"}, {"alias", "A"}, {"base_url", "http://x"},
                                         {"account_id", "acc"}, {"protocols", {"x", 1, nullptr, "y", "x"}}});
  EXPECT_EQ((*full)["baseUrl"], "http://x");
  EXPECT_EQ((*full)["accountId"], "acc");
  EXPECT_EQ((*full)["protocols"], json({"x", "y", "x"}));
}

TEST(SpaceCapabilitySnapshot, ModelIdsTakeTheFirstMemberThatIsAText) {
  const json list = json::array({"plain",
                                 {{"id", "by-id"}, {"name", "n"}},
                                 {{"modelId", "by-model-id"}},
                                 {{"name", "by-name"}},
                                 {{"id", 7}, {"name", "name-after-number"}},
                                 {{"id", nullptr}, {"modelId", "model-id-after-null"}},
                                 {{"id", 7}, {"modelId", false}},
                                 {{"other", "x"}},
                                 3});
  EXPECT_EQ(provider_model_ids(list), (std::vector<std::string>{"plain", "by-id", "by-model-id", "by-name",
                                                                "name-after-number", "model-id-after-null"}));
  EXPECT_TRUE(provider_model_ids(json("not a list")).empty());
}

TEST(SpaceCapabilitySnapshot, ToolCategories) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"mcp__fs__read", "mcp"}, {"read", "filesystem"}, {"readme", "system"}, {"sh", "process"},
      {"ast_grep", "ast"},      {"paste", "ast"},       {"@velquine.core:shell.run", "system"}};
  for (const auto& [name, category] : cases) EXPECT_EQ(tool_category(name), category) << name;
}

TEST(SpaceCapabilitySnapshot, SkillEntriesWriteOnlyWhatIsSet) {
  auto skill = new_skill_capability("@a.b:s", "S");
  EXPECT_EQ(keys_of(skill_capability_json(skill)), (std::vector<std::string>{"enabled", "id", "name", "tags"}));
  skill = with_version(with_version(std::move(skill), "1"), "2");
  EXPECT_EQ(skill_capability_json(skill)["version"], "2");
}

TEST(SpaceCapabilitySnapshot, SnapshotFromItsSources) {
  SpaceCapabilitySources sources;
  sources.provider_summaries = [] {
    return json::array({{{"id", "local"}, {"name", "Local"}, {"key", "k"}, {"models", {"m1", " ", "m2"}}},
                        {{"name", " "}, {"models", {"hidden"}}}});
  };
  sources.provider_drivers = [] {
    extension::ProviderDriverSpec a;
    a.id = "d1";
    a.driver_key = "openai";
    auto b = a;
    b.id = "d2";  // the same key again: only the first is listed
    return std::vector<extension::ProviderDriverSpec>{a, b};
  };
  sources.tool_definitions = [](const std::string&) {
    return std::vector<ToolDefinition>{{"mcp__x__read", "d", nullptr}, {"edit", "e", json{{"type", "object"}}}};
  };
  sources.space_memories = [](const std::string& space) {
    EXPECT_EQ(space, "s1");
    return std::vector<SpaceMemoryEntry>{{"semantic", 5}, {"episodic", 9}, {"skill", 7}};
  };
  const json snap = build_space_capability_snapshot(sources, "s1");
  EXPECT_EQ(snap["spaceId"], "s1");
  EXPECT_EQ(snap["categories"], json({"providers", "models", "skills", "mcp", "events", "tools"}));
  ASSERT_EQ(snap["providers"].size(), 1u);
  EXPECT_EQ(snap["modelProviders"], snap["providers"]);
  ASSERT_EQ(snap["models"].size(), 2u);
  EXPECT_EQ(snap["models"][1], json({{"id", "local:m2"}, {"providerId", "local"}, {"modelId", "m2"}, {"name", "m2"},
                                     {"enabled", true}}));
  EXPECT_EQ(snap["providerDrivers"].size(), 1u);
  EXPECT_EQ(snap["tools"][0]["category"], "mcp");
  EXPECT_FALSE(snap["tools"][0].contains("parametersSchema"));
  EXPECT_EQ(snap["tools"][1]["category"], "filesystem");
  EXPECT_EQ(snap["spaceMemories"], json({{"semanticCount", 1}, {"episodicCount", 1}, {"proceduralCount", 1},
                                         {"totalCount", 3}, {"lastUpdatedAtUnixMs", 9}}));
  for (const char* key : {"connectedData", "eventSubscriptions", "skills", "mcpServers", "renderers", "extensions",
                          "statefulServices"})
    EXPECT_EQ(snap[key], json::array()) << key;
  EXPECT_EQ(snap["memoryEngine"], "sqlite_markdown_vault");

  // Nothing remembered: counts are 0 and the update time is left out.
  sources.space_memories = [](const std::string&) { return std::vector<SpaceMemoryEntry>{}; };
  EXPECT_FALSE(build_space_capability_snapshot(sources, "s1")["spaceMemories"].contains("lastUpdatedAtUnixMs"));

  // A failing source ends the build with its prefixed text.
  sources.space_memories = [](const std::string&) -> std::vector<SpaceMemoryEntry> { throw Error("disk gone"); };
  try {
    build_space_capability_snapshot(sources, "s1");
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to load space memories: disk gone");
  }
}

}  // namespace
}  // namespace vq::services
