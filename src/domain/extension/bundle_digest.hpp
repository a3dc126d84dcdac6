#pragma once
// The digest of a bundle folder's whole tree, which proves at installation that what is
// copied is exactly what the user previewed. Synchronous file-system reads: run it on the
// blocking pool.
#include <filesystem>
#include <optional>
#include <string>

namespace vq::extension {

struct BundleDigest {
  std::string digest;                          // 64 lower-case hex digits (SHA-256)
  std::optional<std::string> manifest_json;    // top-level "manifest.json", as hashed
  std::optional<std::string> bundle_json;      // top-level "bundle.json", as hashed
};

// Per entry, depth first with each folder's entries in byte order of their names: the
// relative path's length (u64 little-endian) and UTF-8 bytes ("/" separated), a kind byte
// (1 folder, 0 file), and for a file its size (u64 little-endian) and contents. Throws
// vq::Error "[INVALID_ARGUMENT] bundle contains symbolic link or special file",
// "[INVALID_ARGUMENT] bundle paths must be UTF-8", or a read error's text.
BundleDigest compute_bundle_digest(const std::filesystem::path& folder);

}  // namespace vq::extension
