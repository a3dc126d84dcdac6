#pragma once
// The rules a read manifest must meet before anything of it is used: identity, every
// declaration kind in a fixed order, scoped ids resolved against the manifest's own id,
// no duplicates, renderer surfaces and entry files, module paths, and finally a clean
// write-and-read-back. The first broken rule is the only one reported.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "domain/extension/manifest.hpp"

namespace vq::extension {

// The first broken rule. what() is its one-line text, without a bracketed code.
class ManifestError : public std::runtime_error {
 public:
  enum class Kind { EmptyField, InvalidId, InvalidVersion, DuplicateId, InvalidSpec, SerializeFailed, DeserializeFailed };

  static ManifestError empty_field(std::string_view field);
  static ManifestError invalid_id(std::string_view kind, std::string_view id, std::string_view reason);
  static ManifestError invalid_version(std::string_view version, std::string_view reason);
  static ManifestError duplicate_id(std::string_view kind, std::string_view id);
  static ManifestError invalid_spec(std::string_view kind, std::string_view id, std::string_view reason);
  static ManifestError serialize_failed(std::string_view message);
  static ManifestError deserialize_failed(std::string_view message);

  Kind kind() const noexcept { return kind_; }

 private:
  ManifestError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

std::optional<ManifestError> validate_manifest(const ExtensionManifest& manifest);

// The local resource name of a declared id: a bare logical name, or a scoped id of this
// very package (manifest id or its canonical form, joined by "/" or ":"). Throws
// ManifestError (InvalidId, with `kind` and the declared id).
std::string resolve_scoped_resource_id(std::string_view manifest_id, std::string_view kind,
                                       std::string_view declared_id);
// The declaration's local resource name; throws ManifestError.
std::string validate_skill_spec(std::string_view kind, std::string_view id_field, std::string_view manifest_id,
                                const SkillSpec& skill);
std::string validate_tool_spec(std::string_view kind, std::string_view id_field, std::string_view manifest_id,
                               const ToolSpec& tool);

// A page file inside the extension: relative, normalized, ending in .html or .htm.
// Returns the message (starting with `label`) of the first rule broken.
std::optional<std::string> check_html_entry_path(std::string_view label, std::string_view path);
// A module file inside the extension: relative, ending in .wasm, no "..". Empty passes.
std::optional<std::string> check_wasm_module_path(std::string_view label, std::string_view path);

// Reads installed manifest text and validates it. Throws vq::Error with the reader's or
// the validation's message (no bracketed code).
ExtensionManifest parse_manifest_text(std::string_view text);

}  // namespace vq::extension
