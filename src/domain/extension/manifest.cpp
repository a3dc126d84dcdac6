#include "domain/extension/manifest.hpp"

#include "common/error.hpp"
#include "domain/extension/manifest_validation.hpp"
#include "domain/extension/package_id.hpp"

namespace vq::json {

extension::ExtensionManifest Codec<extension::ExtensionManifest>::read(const Node& n) {
  extension::ManifestHelper h = detail::read_record<extension::ManifestHelper>(n);
  extension::ExtensionManifest m = std::move(static_cast<extension::ExtensionManifest&>(h));
  m.id = h.id ? std::move(*h.id) : h.name.value_or("");
  m.name = h.name.value_or("");
  m.version = h.version.value_or("");
  return m;
}

}  // namespace vq::json

namespace vq::extension {
namespace {

constexpr std::string_view kInvalidManifest = "[INVALID_ARGUMENT] invalid manifest: ";

[[noreturn]] void invalid_manifest(std::string_view message) {
  std::string text(kInvalidManifest);
  text += message;
  throw Error(std::move(text));
}

}  // namespace

ExtensionManifest manifest_from_json_text(std::string_view text) { return json::from_text<ExtensionManifest>(text); }

ExtensionManifest manifest_from_value(const nlohmann::json& value) {
  ExtensionManifest m;
  try {
    m = json::from_value<ExtensionManifest>(value);
  } catch (const json::Error& e) {
    invalid_manifest(e.what());
  }
  if (auto problem = validate_manifest(m)) invalid_manifest(problem->what());
  return m;
}

nlohmann::json parse_manifest_document(std::string_view text) {
  nlohmann::json value;
  try {
    value = json::parse_value(text);
  } catch (const json::Error& e) {
    invalid_manifest(e.what());
  }
  const std::string* id = json::string_member(value, "id");
  const std::string* version = json::string_member(value, "version");
  if (!id || !version || !is_valid_package_name(*id) || !is_valid_version(*version))
    throw Error("[INVALID_ARGUMENT] manifest requires explicit scoped id and valid version");
  return value;
}

nlohmann::json manifest_to_value(const ExtensionManifest& manifest) { return json::to_value(manifest); }

std::string write_manifest_json(const ExtensionManifest& manifest) { return json::to_text(manifest); }

}  // namespace vq::extension
