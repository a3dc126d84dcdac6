#pragma once
// Reads a downloaded bundle (a gzip-compressed tar archive) into a fresh staging folder and
// finds the bundle root in it. Nothing in the archive is trusted: entries may only create
// plain files and folders below the staging folder (no absolute paths, no "..", no links, no
// devices), and fixed caps bound the decompressed stream, the extracted bytes, the number of
// entries and the metadata entries, so an archive that inflates without end stops at the cap.
// Synchronous file I/O: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::extension {

inline constexpr std::uint64_t kMaxTarStreamBytes = 285'212'672;  // 272 MiB decompressed
inline constexpr std::uint64_t kMaxExtractedBytes = 268'435'456;  // 256 MiB of file contents
inline constexpr std::uint64_t kMaxTarMetadataBytes = 1'048'576;  // one long name or pax header
inline constexpr std::uint64_t kMaxArchiveEntries = 20'000;       // files and folders

// Extracts `archive` into `staging` (which must not exist yet; its parent is created) and
// returns the bundle root: `staging` when it holds "manifest.json", else its single folder
// holding one. Throws vq::Error "[STORAGE] cannot create bundle staging directory: ...",
// "[STORAGE] cannot read bundle download: ..." or "[INVALID_ARGUMENT] invalid bundle archive:
// <reason>". What was written before a failure stays; the archive file is not touched.
std::filesystem::path extract_bundle_archive(const std::filesystem::path& archive,
                                             const std::filesystem::path& staging);

// One numeric header field (octal text, or base-256 when the first byte is 0x80). Throws
// std::runtime_error "invalid utf8 in tar numeric field" or "invalid octal in tar header".
std::uint64_t parse_tar_number(std::string_view field);
// One path header field, up to its first NUL. Throws std::runtime_error "invalid utf8 in tar
// path".
std::string parse_tar_path_field(std::string_view field);

}  // namespace vq::extension
