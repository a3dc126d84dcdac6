#pragma once
// The browser relay extension's `manifest.json` in `browser/relay-extension`: the folder the
// desktop application exports to the user's browser. Written at start-up and by the layout
// migration; the daemon itself never reads it back.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>

namespace vq::relay {

// The manifest the daemon writes: a Manifest V3 extension named "velquine Browser Relay" whose
// version is the newest that any relay method requires.
nlohmann::json relay_extension_manifest();

// Writes the manifest when the file is missing or differs (a current file is left untouched);
// true when it wrote. Throws vq::Error; callers log and go on.
bool write_relay_extension_manifest(const std::filesystem::path& data_dir);

}  // namespace vq::relay
