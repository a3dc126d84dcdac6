#pragma once
// The remote extension registry: where its index lives, the address rules for the index and
// for archives, fetching the index (kept for a minute), the catalogue entry of a registry
// package, and downloading a package archive to a file with its SHA-256 checked. Blocking
// network work on libcurl (TLS verified, proxies from the environment, no redirect followed:
// a 3xx is a failed fetch): run it on the blocking pool, where a cancelled awaiter stops it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/extension/network_url.hpp"

namespace vq::extension {

inline constexpr std::uint64_t kMaxRegistryIndexBytes = 4'194'304;
inline constexpr std::uint64_t kMaxBundleArchiveBytes = 134'217'728;  // 128 MiB
// The whole download of one archive, however steadily it trickles in: work a request started
// never outlives it by much.
inline constexpr std::chrono::milliseconds kBundleDownloadTimeLimit{300'000};

// VELQUINE_EXTENSION_REGISTRY_URL trimmed when not blank, else the maker's index.
std::string registry_index_url();

// HTTPS with a host, or HTTP to localhost / 127.x.x.x / ::1, without user or password. Throws
// vq::Error "[INVALID_ARGUMENT] invalid bundle URL" or "[INVALID_ARGUMENT] bundle URL must use
// HTTPS or loopback HTTP without credentials".
void check_bundle_url(std::string_view url);
// The URL as check_bundle_url judges it: a download connects to this parse's text, never to a
// second reading of the URL.
ParsedUrl judged_bundle_url(std::string_view url);
// check_bundle_url and a path ending in ".tar.gz"; else "[INVALID_ARGUMENT] bundle URL must
// point to a .tar.gz archive".
void check_archive_url(std::string_view url);

// One package of the index, its id in canonical form; the document's own members are kept.
struct RegistryPackage {
  std::string id;
  std::string version;
  std::string archive_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  bool official = false;
  std::shared_ptr<const nlohmann::json> document;
};
using RegistryIndex = std::shared_ptr<const std::vector<RegistryPackage>>;

// The packages of the index at registry_index_url(), reused for 60 s for the same address.
// A fetch that fails (address refused, transport error, status, size, document) is kept the
// same way and throws vq::Error "[UNAVAILABLE] extension registry unavailable: <cause>", so an
// outage never reads as "no extensions". Packages with an invalid id, version or archive
// address are left out.
RegistryIndex fetch_registry_index();
// Forgets the kept index.
void invalidate_registry_index_cache();

// The catalogue entry of a registry package: its extension summary (source id@version, not
// installed) with remoteArchiveUrl, remoteSha256 and archiveSize.
nlohmann::json registry_package_summary(const nlohmann::json& package);

// Downloads `url` into `file` (created new). Status outside 2xx, a redirect included:
// "[UNAVAILABLE] bundle download returned HTTP <status> <reason>"; more than 128 MiB: "[INVALID_ARGUMENT] bundle archive exceeds
// 128 MiB"; a digest given and not matched (ignoring case): "[CONFLICT] bundle archive SHA-256
// does not match registry"; transport errors: "[UNAVAILABLE] bundle download failed: <text>",
// a download past `time_limit` among them ("no answer from <host> in time"). A transfer run as a
// blocking job stops once its awaiter is cancelled. The file is removed on every failure.
void download_bundle_archive_file(const std::string& url, const std::filesystem::path& file,
                                  const std::optional<std::string>& expected_sha256,
                                  std::chrono::milliseconds time_limit = kBundleDownloadTimeLimit);

}  // namespace vq::extension
