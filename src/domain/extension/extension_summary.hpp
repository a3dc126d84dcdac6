#pragma once
// The one JSON shape by which extensions are listed (installed, found on disk, offered by
// the registry): the manifest document itself plus derived members (coordinate, counts of
// what it contributes, capabilities, install state and flags), which replace manifest
// members of the same name.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "domain/extension/manifest.hpp"

namespace vq::extension {

using ExtensionSummary = nlohmann::json;
// Contribution key ("tools", "renderers", ...) to the number a caller already knows.
using ContributionCounts = std::map<std::string, std::uint64_t, std::less<>>;

// Builds the summary from a manifest document. Throws vq::Error (no bracketed code) with
// "manifest must be an object", "manifest id missing" or "manifest version missing".
ExtensionSummary build_extension_summary(nlohmann::json manifest, std::string_view source, bool installed,
                                         bool active, const std::optional<ContributionCounts>& counts = std::nullopt);

// The summary of a read manifest: written back, with the raw document's members that are
// not manifest fields (genui, capabilityOwnership, official) carried over.
ExtensionSummary summarize_manifest(const ExtensionManifest& manifest, nlohmann::json raw, std::string_view source,
                                    bool installed, bool active);

}  // namespace vq::extension
