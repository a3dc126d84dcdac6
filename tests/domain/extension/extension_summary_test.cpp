#include "domain/extension/extension_summary.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"

namespace vq::extension {
namespace {

using nlohmann::json;

TEST(ExtensionSummary, BuildsEveryDerivedMember) {
  const json doc = json::parse(R"({
    "id": "@org/name", "version": "1.2.0", "description": "d", "tools": [{"id": "a"}, {"id": "b"}],
    "skills": [], "message_channels": [{"id": "m"}], "themes": ["t.css"], "installed": "manifest's own",
    "counts": "replaced"
  })");
  const json s = build_extension_summary(doc, "local", true, false);
  const json expected = json::parse(R"({
    "id": "@org/name", "version": "1.2.0", "description": "d", "tools": [{"id": "a"}, {"id": "b"}],
    "skills": [], "renderers": [], "providerDrivers": [], "connectors": [], "genui": [],
    "message_channels": [{"id": "m"}], "messageChannels": [{"id": "m"}], "themes": ["t.css"],
    "bundleId": "@org/name", "packageName": "@org/name", "coordinate": "@org/name@1.2.0", "source": "local",
    "capabilities": ["tools", "themes", "message_channels"],
    "counts": {"tools": 2, "renderers": 0, "providerDrivers": 0, "connectors": 0, "skills": 0, "genui": 0},
    "installed": true, "installedVersion": "1.2.0", "availableVersion": "1.2.0", "updateAvailable": false,
    "official": false, "remoteArchiveUrl": null, "remoteSha256": null, "archiveSize": null,
    "active": false, "selected": false, "status": "installed", "mcpServers": [], "assetFlows": [],
    "installedAtUnixMs": 0
  })");
  EXPECT_EQ(s, expected) << s.dump(2);
}

TEST(ExtensionSummary, CountsCapabilitiesAndFlags) {
  // A count table overrides the arrays; an object-valued member counts 0.
  json s = build_extension_summary(json::parse(R"({"id": "@o.n", "name": "N", "version": "1.0.0", "tools": {"x": 1}})"),
                                   "registry", false, true, ContributionCounts{{"renderers", 3}});
  EXPECT_EQ(s["counts"]["renderers"], 3);
  EXPECT_EQ(s["renderers"], json::array());
  EXPECT_EQ(s["counts"]["tools"], 0);
  EXPECT_EQ(s["capabilities"], json::array({"renderers"}));
  EXPECT_EQ(s["packageName"], "N");
  EXPECT_EQ(s["status"], "available");
  EXPECT_EQ(s["installedVersion"], nullptr);
  EXPECT_EQ(s["selected"], true);

  struct Case {
    std::string_view id;
    json official;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"@velquine/core", false, true},
                                         {"@VELQUINE.Core", nullptr, true},
                                         {"@org.name", true, true},
                                         {"@org.name", "true", false},
                                         {"@org.name", nullptr, false}}) {
    json doc = {{"id", c.id}, {"version", "1.0.0"}};
    if (!c.official.is_null()) doc["official"] = c.official;
    EXPECT_EQ(build_extension_summary(doc, "s", false, false)["official"], c.expected) << c.id << " " << c.official;
  }
}

TEST(ExtensionSummary, Failures) {
  EXPECT_EQ(test::error_of([] { build_extension_summary(json::array(), "s", false, false); }),
            "manifest must be an object");
  EXPECT_EQ(test::error_of([] { build_extension_summary(json{{"id", 3}, {"version", "1.0.0"}}, "s", false, false); }),
            "manifest id missing");
  EXPECT_EQ(test::error_of([] { build_extension_summary(json{{"id", "@o.n"}}, "s", false, false); }),
            "manifest version missing");
}

TEST(ExtensionSummary, SummarizeManifestCarriesRawOnlyMembers) {
  const std::string_view text =
      R"({"id": "@org/name", "version": "2.0.0", "tools": ["echo.wasm"], "genui": [{"id": "g"}],
          "official": true, "capabilityOwnership": {"x": 1}, "unknown": 5})";
  const ExtensionManifest m = manifest_from_json_text(text);
  const json s = summarize_manifest(m, json::parse(text), "bundle", false, false);
  EXPECT_EQ(s["genui"], json::parse(R"([{"id": "g"}])"));
  EXPECT_EQ(s["capabilityOwnership"], json::parse(R"({"x": 1})"));
  EXPECT_EQ(s["official"], true);
  EXPECT_FALSE(s.contains("unknown"));
  EXPECT_EQ(s["counts"]["genui"], 1);
  EXPECT_EQ(s["counts"]["tools"], 1);
  EXPECT_EQ(s["capabilities"], json::parse(R"(["tools", "genui"])"));
}

}  // namespace
}  // namespace vq::extension
