#include "domain/extension/manifest_validation.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"

namespace vq::extension {
namespace {

// The manifest `{"id":<id>,"name":"N","version":"1.0.0",<members>}`, validated: "" when it
// passes, else the text of the first broken rule.
std::string verdict(std::string_view members, std::string_view id = "@acme/tools") {
  std::string text = R"({"id":")" + std::string(id) + R"(","name":"N","version":"1.0.0")";
  if (!members.empty()) text += "," + std::string(members);
  text += "}";
  auto problem = validate_manifest(manifest_from_json_text(text));
  return problem ? problem->what() : "";
}

struct Rule {
  std::string_view members, message;
  std::string_view id = "@acme/tools";
};

void run_rules(std::initializer_list<Rule> rules) {
  for (const Rule& r : rules) EXPECT_EQ(verdict(r.members, r.id), r.message) << r.members << " under " << r.id;
}

std::string identity_verdict(std::string_view id, std::string_view name, std::string_view version) {
  ExtensionManifest m;
  m.id = id;
  m.name = name;
  m.version = version;
  auto problem = validate_manifest(m);
  return problem ? problem->what() : "";
}

TEST(ManifestValidation, Identity) {
  const std::string reason = "must be alphanumeric, dots, dashes, or underscores (max 128 chars)";
  EXPECT_EQ(identity_verdict("local-tools", "n", "1.2"), "");
  EXPECT_EQ(identity_verdict("@acme/tools", "n", " 1.2.3-beta+7 "), "");
  EXPECT_EQ(identity_verdict(std::string(128, 'a'), "n", "1"), "");
  EXPECT_EQ(identity_verdict(" ", "n", "1"), "Field 'id' must not be empty");
  EXPECT_EQ(identity_verdict("local tools", "n", "1"), "Invalid manifest ID 'local tools': " + reason);
  EXPECT_EQ(identity_verdict(std::string(129, 'a'), "n", "1"), "Invalid manifest ID '" + std::string(129, 'a') + "': " + reason);
  EXPECT_EQ(identity_verdict("a", "\t", "1"), "Field 'name' must not be empty");
  EXPECT_EQ(identity_verdict("a", "n", ""), "Field 'version' must not be empty");
  EXPECT_EQ(identity_verdict("a", "n", "1.2.3_x"), "Invalid version '1.2.3_x': must be a valid semantic version string");
  EXPECT_EQ(identity_verdict("a", "n", std::string(33, '1')),
            "Invalid version '" + std::string(33, '1') + "': must be a valid semantic version string");
}

TEST(ManifestValidation, ScopedResourceIds) {
  for (std::string_view id : {"@org/pkg/run", "@org/pkg:run", "@org.pkg/run", "@org.pkg:run", " run "})
    EXPECT_EQ(resolve_scoped_resource_id("@org/pkg", "tool", id), "run") << id;
  EXPECT_EQ(resolve_scoped_resource_id("local-tools", "tool", "local-tools:run"), "run");
  const struct {
    std::string_view id, message;
  } refused[] = {
      {"@other.pkg:run",
       "Invalid tool ID '@other.pkg:run': scoped resource id must match <manifest.id>/<resource.name> or "
       "<manifest.id>:<resource.name>"},
      {"a/b",
       "Invalid tool ID 'a/b': scoped resource id must match <manifest.id>/<resource.name> or "
       "<manifest.id>:<resource.name>"},
      {"x:y", "Invalid tool ID 'x:y': must be a valid logical resource name"},
      {"@org/pkg:a..b", "Invalid tool ID '@org/pkg:a..b': scoped resource suffix must be a valid logical resource name"},
      {"@org.pkg/", "Invalid tool ID '@org.pkg/': scoped resource suffix must be a valid logical resource name"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(test::error_of<ManifestError>([&] { resolve_scoped_resource_id("@org/pkg", "tool", r.id); }), r.message);
}

TEST(ManifestValidation, SkillsAndTools) {
  run_rules({
      {R"("skills":["skills/a.md"],"tools":["t.wasm"])", ""},
      {R"("skills":[{"id":"s","name":"S"}])", "Invalid skill spec for 's': prompt_template must not be empty"},
      {R"("skills":[{"id":"s","name":"S","prompt_template":"  "}])",
       "Invalid skill spec for 's': prompt_template must not be empty"},
      {R"("skills":[{"id":"","name":"S"}])", "Field 'skill.id' must not be empty"},
      {R"("skills":[{"id":" s","name":"S"}])",
       "Invalid skill ID ' s': must be alphanumeric, dots, dashes, or underscores"},
      {R"("skills":[{"id":"x:y","name":"S"}])", "Invalid skill ID 'x:y': must be a valid logical resource name"},
      {R"("skills":[{"id":"s","name":" ","path":"p"}])", "Invalid skill spec for 's': name must not be empty"},
      {R"("skills":["a/s.md",{"id":"s","name":"S","path":"b"}])", "Duplicate skill ID detected: 's'"},
      {R"("skills":["a/s.md",{"id":"@acme.tools:s","name":"S","path":"b"}])",
       "Duplicate resource ID detected: '@acme.tools:s'"},
      {R"("skills":["run.md"],"tools":[{"id":"@acme/tools/run","name":"r","type":"host"}])",
       "Duplicate resource ID detected: '@acme/tools/run'"},
      {R"("tools":["a/t.wasm","b/t.wasm"])", "Duplicate tool ID detected: 't'"},
      {R"("tools":[{"id":"t","name":"t","type":"cli","command":" "}])",
       "Invalid tool spec for 't': command must not be empty for CLI tool"},
      {R"("tools":[{"id":"t","name":"t","type":"wasm"}])",
       "Invalid tool spec for 't': module_path must not be empty for WASM tool"},
      {R"("tools":[{"id":"t","name":"a/b","type":"mcp","command":"npx"}])",
       "Invalid tool spec for 't': MCP server name is invalid"},
      {R"("tools":[{"id":"t","name":"fs","type":"mcp"}])", "Invalid tool spec for 't': MCP server command is invalid"},
      {R"("tools":[{"id":"t","name":"fs","type":"mcp","command":"npx","env":{"A=B":"v"}}])",
       "Invalid tool spec for 't': MCP server env is invalid"},
      {R"("tools":[{"id":"t","name":"fs","type":"mcp","command":" npx "}])", ""},
      // The first broken rule wins: skills are examined before tools.
      {R"("tools":[{"id":"t","name":"t","type":"wasm"}],"skills":[{"id":"s","name":"S"}])",
       "Invalid skill spec for 's': prompt_template must not be empty"},
  });
}

TEST(ManifestValidation, Renderers) {
  const std::string_view native =
      R"("renderers":[{"id":"r","title":"R","surface":"native-webview","placements":["window"],"permissions":[" host.nativeWebview "]}])";
  run_rules({
      {native, "", "@velquine/core"},
      {native, "", "@velquine.core"},
      {native, "Invalid renderer spec for 'r': native-webview surface is restricted to official @velquine.* packages",
       "@acme.tools"},
      {native, "Invalid renderer spec for 'r': native-webview surface is restricted to official @velquine.* packages",
       "@Velquine.core"},
      {R"("renderers":[{"id":"r","title":"R","surface":"native-webview","placements":["window"]}])",
       "Invalid renderer spec for 'r': native-webview renderer requires 'host.nativeWebview' permission",
       "@velquine/core"},
      {R"("renderers":[{"id":"r","title":"R","surface":"native-webview","placements":["window"],"entry":"a.js","permissions":["host.nativeWebview"]}])",
       "Invalid renderer spec for 'r': renderer.entry must end with .html or .htm", "@velquine/core"},
      {R"("renderers":[{"id":"r","title":"R","surface":"sandbox-frame","placements":["window"]}])",
       "Invalid renderer spec for 'r': entry is required for sandbox-frame renderer"},
      {R"("renderers":[{"id":"r","title":"R","surface":"sandbox-frame","placements":["window"],"entry":" "}])",
       "Invalid renderer spec for 'r': renderer.entry must not be empty"},
      {R"("renderers":[{"id":"r","title":"R","surface":"sandbox-frame","placements":["window"],"entry":"views/index.HTML"}])", ""},
      {R"("renderers":[{"id":"","title":"R","surface":"sandbox-frame","placements":[]}])", "Field 'renderer.id' must not be empty"},
      {R"("renderers":[{"id":"r","title":" ","surface":"sandbox-frame","placements":[]}])",
       "Invalid renderer spec for 'r': title must not be empty"},
      {R"("renderers":[{"id":"r","title":"R","surface":"sandbox-frame","placements":[]}])",
       "Invalid renderer spec for 'r': placements must not be empty"},
      {R"("renderers":[{"id":"r","title":"R","surface":"sandbox-frame","placements":["window"],"defaultPlacement":"sidebar"}])",
       "Invalid renderer spec for 'r': defaultPlacement must be included in placements"},
      {R"("renderers":[{"id":"r","title":"R","surface":"sandbox-frame","placements":["window"],"entry":"a.html","allowedTools":["t",""]}])",
       "Invalid renderer spec for 'r': allowedTools must not contain empty tool names"},
      {R"("renderers":[{"id":"r","title":"R","surface":"sandbox-frame","placements":["window"],"entry":"a.html"},)"
       R"({"id":"@acme.tools:r","title":"R","surface":"sandbox-frame","placements":["window"],"entry":"a.html"}])",
       "Duplicate renderer ID detected: '@acme.tools:r'"},
      // Renderers keep their own local names, apart from skills and tools.
      {R"("tools":["r.wasm"],"renderers":[{"id":"r","title":"R","surface":"sandbox-frame","placements":["window"],"entry":"a.html"}])", ""},
  });
}

TEST(ManifestValidation, EntryAndModulePaths) {
  const struct {
    std::string_view path, message;
  } html[] = {
      {"views/index.HTML", ""},
      {" a.htm ", ""},
      {"./index.html", "e must be a normalized relative path"},
      {"views//a.html", "e must be a normalized relative path"},
      {"../a.html", "e must be a normalized relative path"},
      {"a\\..\\b.html", "e must be a normalized relative path"},
      {"a/", "e must be a normalized relative path"},
      {"/a.html", "e must be a relative path inside the extension"},
      {"\\a.html", "e must be a relative path inside the extension"},
      {"C:a.html", "e must be a relative path inside the extension"},
      {std::string_view("a\0.html", 7), "e must be a relative path inside the extension"},
      {"a.txt", "e must end with .html or .htm"},
      {"", "e must not be empty"},
  };
  for (const auto& c : html) EXPECT_EQ(check_html_entry_path("e", c.path).value_or(""), c.message) << c.path;
  const struct {
    std::string_view path, message;
  } wasm[] = {
      {"plugin.WASM", ""},
      {"./x.wasm", ""},
      {"a//b.wasm", ""},
      {" ", ""},
      {"a/../b.wasm", "m must not contain '..'"},
      {"/x.wasm", "m must be a relative path inside the extension"},
      {"d:x.wasm", "m must be a relative path inside the extension"},
      {"x.js", "m must end with .wasm"},
  };
  for (const auto& c : wasm) EXPECT_EQ(check_wasm_module_path("m", c.path).value_or(""), c.message) << c.path;

  run_rules({
      {R"("providers":["plugin.WASM","./x.wasm"],"channels":["c.wasm"],"themes":["t"],"services":["s.wasm"])", ""},
      {R"("providers":["a/../b.wasm"])", "Invalid provider spec for '#0': provider module must not contain '..'"},
      {R"("providers":["a.wasm"," "])", "Invalid provider spec for '#1': provider module path must not be empty"},
      {R"("channels":["c.js"])", "Invalid channel spec for '#0': channel module must end with .wasm"},
      {R"("channels":[""])", "Invalid channel spec for '#0': channel path must not be empty"},
      {R"("themes":["a","b"," "])", "Invalid theme spec for '#2': theme path must not be empty"},
      {R"("services":["/s.wasm"])", "Invalid service spec for '#0': service module must be a relative path inside the extension"},
      {R"("services":[""])", "Invalid service spec for '#0': service module path must not be empty"},
  });
}

TEST(ManifestValidation, Connectors) {
  run_rules({
      {R"("connectors":[{"id":"c","name":"C","host":{"tools":["h.wasm"],"inboundEvents":["in"],"streamSinkEvent":"out"},"agent":{"tools":["a.wasm"],"skills":["s.md"]}}])", ""},
      {R"("connectors":[{"id":"","name":"C"}])", "Field 'connector.id' must not be empty"},
      {R"("connectors":[{"id":"c d","name":"C"}])", "Invalid connector ID 'c d': must be alphanumeric, dots, dashes, or underscores"},
      {R"("connectors":[{"id":"c","name":"C"},{"id":"c","name":"D"}])", "Duplicate connector ID detected: 'c'"},
      {R"("connectors":[{"id":"c","name":" "}])", "Invalid connector spec for 'c': name must not be empty"},
      {R"("connectors":[{"id":"c","name":"C","host":{"tools":[{"id":"t","name":"t","type":"cli"}]}}])",
       "Invalid connector host tool spec for 't': command must not be empty for CLI tool"},
      {R"("connectors":[{"id":"c","name":"C","agent":{"tools":[{"id":"","name":"t","type":"host"}]}}])",
       "Field 'connector agent tool.id' must not be empty"},
      {R"("connectors":[{"id":"c","name":"C","agent":{"skills":[{"id":"s","name":"S"}]}}])",
       "Invalid connector agent skill spec for 's': prompt_template must not be empty"},
      {R"("connectors":[{"id":"c","name":"C","host":{"tools":["a/x.wasm"]}},{"id":"d","name":"D","host":{"tools":["b/x.wasm"]}}])",
       "Duplicate connector resource ID detected: 'x'"},
      {R"("connectors":[{"id":"c","name":"C","host":{"inboundEvents":["a"," "]}}])",
       "Invalid connector spec for 'c': host event names must not be empty"},
      {R"("connectors":[{"id":"c","name":"C","host":{"streamSinkEvent":""}}])",
       "Invalid connector spec for 'c': host event names must not be empty"},
      // Connector tools have their own table, apart from the manifest's tools.
      {R"("tools":["x.wasm"],"connectors":[{"id":"c","name":"C","host":{"tools":["x.wasm"]}}])", ""},
  });
}

TEST(ManifestValidation, ChannelsAndTemplates) {
  run_rules({
      {R"("message_channels":[{"id":"m","name":"M","provider":"p"}],"event_channels":[{"id":"e","name":"E","event_type":"t"}],)"
       R"("deliverable_templates":[{"id":"d","name":"D","format":"md","template_file":"t.md"}])", ""},
      {R"("message_channels":[{"id":"m","name":"M","provider":" "}])",
       "Invalid message_channel spec for 'm': provider must not be empty"},
      {R"("message_channels":[{"id":"m","name":"","provider":""}])",
       "Invalid message_channel spec for 'm': name must not be empty"},
      {R"("message_channels":[{"id":" ","name":"M","provider":"p"}])", "Field 'message_channel.id' must not be empty"},
      {R"("message_channels":[{"id":"m","name":"M","provider":"p"},{"id":"m","name":"M","provider":"p"}])",
       "Duplicate message_channel ID detected: 'm'"},
      {R"("event_channels":[{"id":"e","name":"E","event_type":""}])",
       "Invalid event_channel spec for 'e': event_type must not be empty"},
      {R"("event_channels":[{"id":"e!","name":"E","event_type":"t"}])",
       "Invalid event_channel ID 'e!': must be alphanumeric, dots, dashes, or underscores"},
      {R"("deliverable_templates":[{"id":"d","name":"D","format":"","template_file":""}])",
       "Invalid deliverable_template spec for 'd': format must not be empty"},
      {R"("deliverable_templates":[{"id":"d","name":"D","format":"md","template_file":" "}])",
       "Invalid deliverable_template spec for 'd': template_file path must not be empty"},
      {R"("deliverable_templates":[{"id":"a b","name":"D","format":"md","template_file":"t"}])",
       "Invalid deliverable_template ID 'a b': must be alphanumeric, dots, dashes, or underscores"},
      // Not resolved as scoped ids: another package's prefix is accepted here.
      {R"("event_channels":[{"id":"@other.pkg:e","name":"E","event_type":"t"}])", ""},
  });
}

TEST(ManifestValidation, ProviderDrivers) {
  const std::string_view scoped =
      "scoped resource id must match <manifest.id>/<resource.name> or <manifest.id>:<resource.name>";
  run_rules({
      {R"("tools":["t.wasm"],"providerDrivers":[{"driverKey":"k","inferTool":" @acme.tools:t ","discoverTool":" ",)"
       R"("uiPanel":{"entry":"p.html","apiVersion":1,"actions":["t"]}}])", ""},
      {R"("providerDrivers":[{"driverKey":"a"},{"driverKey":" "}])",
       "Invalid provider driver spec for '#1': driverKey must not be empty"},
      {R"("providerDrivers":[{"driverKey":"Acme"},{"driverKey":" acme "}])", "Duplicate provider driver ID detected: 'acme'"},
      {R"("providerDrivers":[{"driverKey":"k","quotaTool":"@other.pkg:q"}])",
       std::string("Invalid providerDrivers[].quotaTool ID '@other.pkg:q': ").append(scoped)},
      {R"("providerDrivers":[{"driverKey":"k","uiPanel":{"entry":"p.html","apiVersion":2,"actions":["t"]}}])",
       "Invalid provider driver spec for 'k': uiPanel.apiVersion must be 1"},
      {R"("providerDrivers":[{"driverKey":"k","uiPanel":{"entry":"../p.html","apiVersion":1,"actions":["t"]}}])",
       "Invalid provider driver spec for 'k': uiPanel.entry must be a normalized relative path"},
      {R"("providerDrivers":[{"driverKey":"k","uiPanel":{"entry":"p.html","apiVersion":1}}])",
       "Invalid provider driver spec for 'k': uiPanel.actions must not be empty"},
      {R"("providerDrivers":[{"driverKey":"k","uiPanel":{"entry":"p.html","apiVersion":1,"actions":[" "]}}])",
       "Invalid provider driver spec for 'k': uiPanel.actions must not contain empty tool ids"},
      {R"("providerDrivers":[{"driverKey":"k","uiPanel":{"entry":"p.html","apiVersion":1,"actions":["@other.pkg:t"]}}])",
       std::string("Invalid providerDrivers[].uiPanel.actions ID '@other.pkg:t': ").append(scoped)},
      {R"("tools":["t.wasm"],"providerDrivers":[{"driverKey":"k","uiPanel":{"entry":"p.html","apiVersion":1,"actions":["t"," @acme/tools:t"]}}])",
       "Duplicate provider driver ui action ID detected: '@acme/tools:t'"},
      {R"("tools":["t.wasm"],"providerDrivers":[{"driverKey":"k","uiPanel":{"entry":"p.html","apiVersion":1,"actions":["missing"]}}])",
       "Invalid provider driver spec for 'k': uiPanel action 'missing' must reference a tool declared in this package"},
  });
}

TEST(ManifestValidation, RoundTrip) {
  ExtensionManifest m = manifest_from_json_text(R"({"id":"a","name":"n","version":"1"})");
  EXPECT_FALSE(validate_manifest(m));

  // What the readers never produce does not survive being written and read back.
  ExtensionManifest null_settings = m;
  null_settings.settings = nlohmann::json(nullptr);
  ExtensionManifest null_schema = m;
  null_schema.skills.push_back(SkillSpec{"s", "s", {}, {}, "p", nlohmann::json(nullptr), {}, {}});
  for (const auto* bad : {&null_settings, &null_schema}) {
    auto problem = validate_manifest(*bad);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind(), ManifestError::Kind::SerializeFailed);
    EXPECT_STREQ(problem->what(), "Failed to serialize manifest: Round-trip deserialization did not yield an identical manifest");
  }
  ExtensionManifest broken_text = m;
  broken_text.description = "\xff";
  auto problem = validate_manifest(broken_text);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind(), ManifestError::Kind::DeserializeFailed);
  EXPECT_EQ(std::string(problem->what()).rfind("Failed to deserialize manifest: ", 0), 0u) << problem->what();
}

TEST(ManifestValidation, ParseManifestText) {
  EXPECT_EQ(parse_manifest_text(R"({"id":"a","name":"n","version":"1"})").id, "a");
  EXPECT_EQ(test::error_of([] { parse_manifest_text(R"({"name":"n","version":"1","tools":["t.wasm","t.wasm"]})"); }),
            "Duplicate tool ID detected: 't'");
  EXPECT_EQ(test::error_of([] { parse_manifest_text(R"({"tools":null})"); }),
            "invalid type: null, expected a sequence at line 1 column 13");
}

}  // namespace
}  // namespace vq::extension
