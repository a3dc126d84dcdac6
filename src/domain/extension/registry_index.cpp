#include "domain/extension/registry_index.hpp"

namespace vq::extension {

RemoteRegistry parse_remote_registry(std::string_view bytes) { return vq::json::from_text<RemoteRegistry>(bytes); }

nlohmann::json remote_package_value(const RemotePackage& package) {
  nlohmann::json v{{"id", package.id},
                   {"name", package.name},
                   {"version", package.version},
                   {"official", package.official},
                   {"archiveUrl", package.archive_url},
                   {"capabilities", package.capabilities},
                   {"counts", package.counts}};
  if (package.description) v["description"] = *package.description;
  if (package.author) v["author"] = *package.author;
  if (package.sha256) v["sha256"] = *package.sha256;
  if (package.size) v["size"] = *package.size;
  return v;
}

}  // namespace vq::extension
