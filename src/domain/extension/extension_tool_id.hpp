#pragma once
// Ids of the tools extensions declare: the qualified form package:tool (@org.name:search),
// the canonical form any tool reference is brought to, the simpler variants of a bare tool
// name that are accepted, and the process-wide table of the display names manifests give
// their tools (a title with spaces, a Chinese name). Safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/extension/manifest.hpp"

namespace vq::extension {

// A declared tool id qualified with its package: a scoped id keeps its own package (in
// canonical form); a bare id becomes the package's capability id. Throws vq::Error with the
// capability-id message when the id cannot be qualified.
std::string qualify_tool_id(std::string_view package_name, std::string_view tool_id);

// The canonical qualified id of a scoped tool reference; none for a reference that is not
// scoped or cannot be normalised ("shell.run").
std::optional<std::string> canonical_tool_id(std::string_view reference);

// The accepted variants of the bare name of a reference: the lowercased last segment, then
// with "." and with "-" turned into "_", each once. Empty for an empty segment.
std::vector<std::string> tool_name_variants(std::string_view reference);

// Records the display names of every tool the manifest declares (its own, then connector
// host tools, then connector agent tools) under their lowercased canonical ids; a tool
// whose id cannot be qualified is recorded under its name variants not yet present.
void register_tool_display_names(const ExtensionManifest& manifest);

// The display name recorded under a key (a lowercased canonical id or a name variant).
std::optional<std::string> tool_display_name(std::string_view key);

}  // namespace vq::extension
