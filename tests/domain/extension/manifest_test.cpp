#include "domain/extension/manifest.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"

namespace vq::extension {
namespace {

std::string text_error(std::string_view text) {
  try {
    manifest_from_json_text(text);
  } catch (const json::Error& e) {
    return e.message();
  }
  return "<no error>";
}

std::string value_error(std::string_view text) {
  return test::error_of([&] { manifest_from_value(json::parse_value(text)); });
}

TEST(ExtensionManifest, WritesEveryFieldInOrder) {
  const std::string_view in = R"({
    "settings": {"b": 1, "a": [true]}, "velquine.permissions": {"network": {"allow_outbound": true}},
    "deliverableTemplates": [{"id": "d", "name": "D", "format": "md", "path": "t.md"}],
    "connectors": [{"id": "c", "name": "C"}],
    "eventChannels": [{"id": "e", "name": "E", "kind": "k"}],
    "messageChannels": [{"id": "m", "name": "M", "provider": "p"}],
    "channels": ["ch.wasm"], "services": ["svc.wasm"], "themes": ["dark.css"],
    "renderers": [{"id": "r", "title": "R", "surface": "sandbox-frame", "entry": "r.html", "placements": ["window"]}],
    "tools": ["plugins/echo.wasm"], "skills": ["skills/a.md"],
    "provider_drivers": [{"driverKey": "acme"}], "providers": ["p.wasm"],
    "entrypoint": "main.wasm", "license": "MIT", "repository": "r", "homepage": "h", "icon": "i.png",
    "description": "d", "author": "a", "runtime": "wasm", "version": "1.0.0", "name": "Demo", "id": "@acme/demo",
    "genui": {"x": 1}, "official": true
  })";
  const ExtensionManifest m = manifest_from_json_text(in);
  EXPECT_EQ(write_manifest_json(m),
            R"({"id":"@acme/demo","name":"Demo","version":"1.0.0","runtime":"wasm","author":"a","description":"d",)"
            R"("icon":"i.png","homepage":"h","repository":"r","license":"MIT","entrypoint":"main.wasm",)"
            R"("providers":["p.wasm"],"providerDrivers":[{"id":"","driverKey":"acme","name":"","defaultBaseUrl":"",)"
            R"("fixedBaseUrl":false,"defaultProtocols":[],"capabilities":[]}],"skills":["skills/a.md"],)"
            R"("tools":["plugins/echo.wasm"],"renderers":[{"id":"r","title":"R","surface":"sandbox-frame",)"
            R"("entry":"r.html","placements":["window"],"match":{}}],"themes":["dark.css"],"services":["svc.wasm"],)"
            R"("channels":["ch.wasm"],"message_channels":[{"id":"m","name":"M","provider":"p","bidirectional":false}],)"
            R"("event_channels":[{"id":"e","name":"E","event_type":"k"}],"connectors":[{"id":"c","name":"C",)"
            R"("provider":"","host":{},"agent":{}}],"deliverable_templates":[{"id":"d","name":"D","format":"md",)"
            R"("template_file":"t.md"}],"permissions":{"network":{"allow_outbound":true}},"settings":{"a":[true],"b":1}})");
  EXPECT_EQ(manifest_from_json_text(write_manifest_json(m)), m);
  EXPECT_EQ(manifest_from_value(manifest_to_value(m)), m);

  // The value form keeps its members sorted: author before id.
  const std::string value_text = json::dump(manifest_to_value(m));
  EXPECT_LT(value_text.find("\"author\""), value_text.find("\"id\""));
  EXPECT_EQ(manifest_to_value(m), json::parse_value(write_manifest_json(m)));
}

TEST(ExtensionManifest, Defaults) {
  const ExtensionManifest only_name = manifest_from_json_text(R"({"name":"demo-ext"})");
  EXPECT_EQ(only_name.id, "demo-ext");
  EXPECT_EQ(only_name.version, "");
  EXPECT_TRUE(only_name.tools.empty() && only_name.skills.empty() && !only_name.permissions);
  EXPECT_EQ(manifest_from_json_text(R"({"id":null,"name":"n"})").id, "n");
  EXPECT_EQ(manifest_from_json_text(R"({"id":"","name":"n"})").id, "");
  EXPECT_EQ(manifest_from_json_text("{}").id, "");
  EXPECT_EQ(write_manifest_json(manifest_from_json_text(
                R"({"id":"a","name":null,"runtime":null,"settings":null,"permissions":null,"tools":[]})")),
            R"({"id":"a","name":"","version":""})");
}

TEST(ExtensionManifest, ReadingRefusals) {
  const struct {
    std::string_view text, message;
  } cases[] = {
      {R"({"messageChannels":[],"message_channels":[]})", "duplicate field `message_channels`"},
      {R"({"providerDrivers":[],"provider_drivers":[]})", "duplicate field `providerDrivers`"},
      {R"({"permissions":1,"velquine.permissions":2})", "duplicate field `permissions`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"tools":null})", "invalid type: null, expected a sequence"},
      {R"({"tools":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct ManifestHelper"},
      {R"({"skills":[{"id":"s"}]})", "missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;

  // A parsed value holds each key once: the second name wins.
  EXPECT_EQ(manifest_from_value(json::parse_value(R"({"id":"a-b","name":"a","name":"b","version":"1"})")).name, "b");
}

TEST(ExtensionManifest, FromValueValidates) {
  const struct {
    std::string_view text, message;
  } cases[] = {
      {R"({"name":"demo-ext"})", "[INVALID_ARGUMENT] invalid manifest: Field 'version' must not be empty"},
      {R"({"name":"demo ext"})",
       "[INVALID_ARGUMENT] invalid manifest: Invalid manifest ID 'demo ext': must be alphanumeric, dots, dashes, or "
       "underscores (max 128 chars)"},
      {R"({"id":"","name":"n","version":"1"})", "[INVALID_ARGUMENT] invalid manifest: Field 'id' must not be empty"},
      {R"({"id":"a","name":"n","version":"1","tools":5})",
       "[INVALID_ARGUMENT] invalid manifest: invalid type: integer `5`, expected a sequence"},
      {R"({"id":"a","name":"n","version":"1","messageChannels":[{"id":"m","name":"M","provider":"p"}]})", "<no error>"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.message) << c.text;
}

TEST(ExtensionManifest, BundleDocumentNamesItself) {
  const std::string refused = "[INVALID_ARGUMENT] manifest requires explicit scoped id and valid version";
  for (std::string_view text : {R"({"id":"@org","version":"1.0.0"})", R"({"id":"@org/name","version":"1.0"})",
                                R"({"id":"@org/name"})", R"({"id":"@org/name","version":1})",
                                R"({"id":" @org/name","version":"1.0.0"})", R"(["@org/name","1.0.0"])", "null"})
    EXPECT_EQ(test::error_of([&] { parse_manifest_document(text); }), refused) << text;
  // Accepted although the rest would fail validation later.
  EXPECT_EQ(parse_manifest_document(R"({"id":"@org/name","version":"1.0.0","tools":5})")["tools"], 5);
  EXPECT_EQ(test::error_of([&] { parse_manifest_document("{"); }).rfind("[INVALID_ARGUMENT] invalid manifest: EOF", 0),
            0u);
}

}  // namespace
}  // namespace vq::extension
