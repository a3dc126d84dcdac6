#pragma once
// The installed extensions and bundles as the HTTP faces use them. Every operation is blocking
// and throws vq::Error with its failure message.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vq::services {

class ExtensionService {
 public:
  virtual ~ExtensionService() = default;
  // The available bundle entries (a JSON array).
  virtual nlohmann::json list_bundle_entries(std::optional<std::string> space_id) = 0;
  // The installed extensions as summary objects (a JSON array); never fails.
  virtual nlohmann::json list_extension_summaries() = 0;
  // The folder of an extension under the installed-extensions root; fails when the id cannot
  // name one.
  virtual std::filesystem::path extension_dir_for_id(const std::string& id) = 0;
  // Loads the folder into the loaded-extension registry; returns the loaded record in its JSON
  // form (extension_id, manifest, is_active, loaded_tools, loaded_skills).
  virtual nlohmann::json load_extension_dir(const std::filesystem::path& dir) = 0;
  // Brings the loaded-extension registry up to date after a load; its outcome is not used.
  virtual void refresh_extension_registry() = 0;
  virtual void unload_extension(const std::string& id) = 0;
  virtual void delete_extension(const std::string& id) = 0;
};

}  // namespace vq::services
