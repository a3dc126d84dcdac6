#pragma once
// Which channel connectors run: one definition per channel component of the installed
// extensions, with the configuration folder and text, network permissions and the event
// names each channel receives and may publish. Worked out once at start-up.
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/extension/manifest.hpp"
#include "domain/extension/network_permissions.hpp"

namespace vq::channel {

struct ChannelDefinition {
  std::string extension_id;
  std::filesystem::path module_path;
  std::filesystem::path config_dir;
  std::string config_json;
  extension::NetworkPermissions network;
  // Daemon events the channel receives through `recv`.
  std::set<std::string> outbound_events;
  // Names the channel may publish through `emit`: what its extension declares.
  std::set<std::string> emit_events;
};

// The configuration id: the manifest id as written, except two connectors that keep their
// data under older names.
std::string channel_config_id(std::string_view manifest_id);

// The process environment variables handed to channels: only the non-secret VELQUINE_
// settings of this allow-list, never the API token or anything else of the daemon's.
std::map<std::string, std::string> channel_environment(const std::function<const char*(const char*)>& getenv);

// {"configDir":"/config","dataDir":…,"env":{…},"extDataDir":…}, compact, keys ascending.
std::string channel_config_json(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir,
                                const std::map<std::string, std::string>& env);

// "network" of the permissions value, else velquine.permissions.network, else none; an
// unreadable value gives none.
extension::NetworkPermissions channel_network_permissions(const std::optional<nlohmann::json>& permissions);

std::set<std::string> channel_outbound_events(const extension::ExtensionManifest& manifest);
// What the extension says its channels publish: the connectors' `inboundEvents` and the
// "inboundEvents" arrays of its message and event channels' config.
std::set<std::string> channel_emit_events(const extension::ExtensionManifest& manifest);

struct InstalledExtension {
  std::filesystem::path folder;
  extension::ExtensionManifest manifest;
};

// Definitions in collection order. Problems are reported ("[channel] …" on standard error,
// "channel module missing" in the log) and skipped; this never throws.
std::vector<ChannelDefinition> discover_channels(const std::filesystem::path& data_dir,
                                                 const std::vector<InstalledExtension>& extensions,
                                                 const std::map<std::string, std::string>& env);

}  // namespace vq::channel
