#pragma once
// The bundle catalogue and its life cycle for the HTTP faces: the catalogue (installed
// packages, source bundles and the remote registry merged), previews of a local source, a
// package reference or an archive address (downloaded and verified), installation of a
// previewed bundle into the running daemon, and removal. Every operation is blocking (file
// system, network): run it on the blocking pool. Failures throw vq::Error "[CODE] message".
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "domain/extension/extension_storage.hpp"
#include "domain/extension/source_bundles.hpp"

namespace vq::extension {

class DynamicLoader;
class LoaderExtensionService;

class BundleService {
 public:
  // `cache_dir` holds downloads and archive staging (cache_dir/bundles/...).
  BundleService(std::shared_ptr<DynamicLoader> loader, std::shared_ptr<LoaderExtensionService> extensions,
                ExtensionDirs dirs);

  // Summaries in package-id order, filtered by `search` (id, name or description containing
  // it, ASCII case ignored). A registry outage throws [UNAVAILABLE].
  nlohmann::json list(const std::string& search);
  nlohmann::json preview(const std::string& source);
  // {"bundleId","coordinate","errorMessage","installedCommitSha","manifestDigest","success","version"}.
  nlohmann::json install(const nlohmann::json& body);
  // Unloads and removes an installed package; official packages are refused with
  // [PERMISSION_DENIED]. Returns the HTTP status of the outcome with the remove result object.
  std::pair<unsigned, nlohmann::json> remove(const nlohmann::json& body);

  // The installed and loaded extensions in the listing form of the extensions routes (id, name,
  // version, activity, tool counts, loaded tools and skills, settings, connectors, channels),
  // installed ones by id first, then loaded ones with no installed folder. Secrets redacted.
  nlohmann::json extension_listing();

  const ExtensionDirs& dirs() const noexcept { return dirs_; }
  const DynamicLoader& loader() const noexcept { return *loader_; }

 private:
  nlohmann::json download_and_preview(const std::string& url, const std::optional<std::string>& sha256,
                                      const std::optional<BundleRef>& expected);

  std::shared_ptr<DynamicLoader> loader_;
  std::shared_ptr<LoaderExtensionService> extensions_;
  ExtensionDirs dirs_;
  std::mutex install_lock_;
};

// The remove result object {"bundleId","errorMessage","success"} with the HTTP status of the
// failure's kind (200 without one).
std::pair<unsigned, nlohmann::json> bundle_remove_answer(const std::string& id,
                                                         const std::optional<std::string>& error);

// Removes the installed folder of `package` (through a ".remove_" rename, so a kill leaves no
// half-deleted package behind), forgets its version and lists the package in ".removed.json" of
// the extensions folder. True when a folder was removed; false when none is installed but the
// record lists the package (removed before). "[NOT_FOUND] extension '<canonical id>' is not
// installed" otherwise; a folder that cannot be moved away fails with "failed to remove extension
// '<canonical id>': <system error>" and leaves everything as it was.
bool remove_installed_extension(const std::filesystem::path& extensions_dir, std::string_view package);

}  // namespace vq::extension
