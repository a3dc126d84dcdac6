#pragma once
// Bundle previews: what the user sees before installing (the extension summary of the bundle
// with a preview id, the bundle digest and an expiry an hour away), remembered process-wide so
// that the installation can prove it copies exactly what was previewed. The jobs here are
// blocking file-system work: run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "domain/extension/source_bundles.hpp"

namespace vq::extension {

inline constexpr std::int64_t kPreviewLifetimeMs = 3'600'000;

struct BundlePreview {
  std::filesystem::path bundle_root;
  std::string manifest_digest;
  std::filesystem::path storage_root;
  std::int64_t expires_at_unix_ms = 0;
  // A staging folder to delete once the preview is gone (archive previews only).
  std::optional<std::filesystem::path> staging;
};

// "prev_" + 32 hex digits.
std::string new_preview_id();

// Digests the bundle, reads and checks its manifest (against `expected` when given: else
// "[INVALID_ARGUMENT] source manifest coordinate mismatch"), records the preview under `id`
// (purging expired ones, whose archive staging folders are removed) and returns the summary
// with previewId, manifestDigest and expiresAtUnixMs.
nlohmann::json register_bundle_preview(const std::filesystem::path& extensions_dir, std::string_view source_label,
                                       const std::filesystem::path& bundle_root, const std::string& id,
                                       const std::optional<BundleRef>& expected,
                                       std::optional<std::filesystem::path> staging = std::nullopt);

// The preview recorded under `id`, or none.
std::shared_ptr<const BundlePreview> find_bundle_preview(const std::string& id);

// A local source: "@org/name[@version]" resolved under the source roots, or an absolute
// folder. Errors: "[INVALID_ARGUMENT] bundle source is required", "[INVALID_ARGUMENT]
// synchronous preview requires a local bundle source", "[INVALID_ARGUMENT] source must be an
// absolute directory or @org/pkg@version coordinate", "[NOT_FOUND] bundle source '<source>' not
// found in available roots", ...
nlohmann::json preview_local_bundle_source(const std::filesystem::path& extensions_dir, std::string_view source);

// Extracts the downloaded archive into `staging` (then deletes the archive) and previews it.
nlohmann::json preview_bundle_archive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                                      const std::filesystem::path& extensions_dir, std::string_view source_label,
                                      const std::string& preview_id, const std::optional<BundleRef>& expected);

// Removes archive staging folders under `staging_dir` that no live preview uses (left by a
// previous run, or by previews that expired). Never throws.
void remove_stale_preview_staging(const std::filesystem::path& staging_dir);

}  // namespace vq::extension
