#include "infra/browser_relay/relay_extension_manifest.hpp"

#include "common/fs/json_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "domain/fs/layout.hpp"
#include "infra/browser_relay/relay_broker.hpp"

#include <nlohmann/json.hpp>

namespace vq::relay {

namespace {

// The newest minimum version among the relay's methods: an extension of this version passes
// every version gate.
std::string newest_required_version() {
  RelayVersion newest{0, 1, 0};
  for (std::string_view method :
       {"page.upload", "tabs.activate", "page.query", "page.upload.filechooser", "page.download"})
    if (auto v = relay_method_min_version(method); v && *v > newest) newest = *v;
  return std::to_string(newest.major) + "." + std::to_string(newest.minor) + "." + std::to_string(newest.patch);
}

}  // namespace

nlohmann::json relay_extension_manifest() {
  return nlohmann::json{
      {"manifest_version", 3},
      {"name", "velquine Browser Relay"},
      {"version", newest_required_version()},
      {"description", "Lets the local velquine daemon drive the tabs you attach, over its loopback relay."},
      {"permissions", {"debugger", "tabs", "storage"}},
      {"host_permissions", {"http://127.0.0.1/*"}},
  };
}

bool write_relay_extension_manifest(const std::filesystem::path& data_dir) {
  const auto path = layout::relay_extension_dir(data_dir) / "manifest.json";
  const nlohmann::json manifest = relay_extension_manifest();
  std::error_code ec;
  if (auto text = read_file(path, ec, kConfigReadBound, Links::follow)) {
    const auto current = vq::json::parse_value_or_discarded(*text);
    if (!current.is_discarded() && current == manifest) return false;
  }
  write_json_file_atomically(path, manifest);
  return true;
}

}  // namespace vq::relay
