#include "infra/channel/channel_discovery.hpp"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::channel {
namespace {

constexpr std::string_view kLogTarget = "velquined_infra::channel_supervisor";

// Settings a connector may need to find its way; nothing that grants access to the daemon.
constexpr std::string_view kEnvironmentAllowList[] = {
    "VELQUINE_DATA_DIR", "VELQUINE_ENV",           "VELQUINE_EXTENSION_CONFIG_DIR",
    "VELQUINE_HOME",     "VELQUINE_MODE",          "VELQUINE_PROJECTS_DIR",
};

void add_string_array(std::set<std::string>& out, const std::map<std::string, nlohmann::json>& config,
                      const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || !it->second.is_array()) return;
  for (const auto& item : it->second) {
    if (item.is_string()) out.insert(item.get<std::string>());
  }
}

void add_trimmed(std::set<std::string>& out, const std::optional<std::string>& value) {
  if (!value) return;
  const auto t = trim(*value);
  if (!t.empty()) out.emplace(t);
}

std::string text_of(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace

std::string channel_config_id(std::string_view manifest_id) {
  if (manifest_id == "@qdl.vu") return "@mossfarl.vu";
  if (manifest_id == "@velquine.feishu") return "@mossfarl.feishu";
  return std::string(manifest_id);
}

std::map<std::string, std::string> channel_environment(const std::function<const char*(const char*)>& getenv) {
  std::map<std::string, std::string> env;
  for (auto name : kEnvironmentAllowList) {
    const std::string key(name);
    if (const char* value = getenv(key.c_str())) env[key] = utf8_lossy(value);
  }
  return env;
}

std::string channel_config_json(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir,
                                const std::map<std::string, std::string>& env) {
  nlohmann::json doc = nlohmann::json::object();
  doc["configDir"] = "/config";
  doc["dataDir"] = text_of(data_dir);
  doc["env"] = nlohmann::json(env);
  doc["extDataDir"] = text_of(config_dir);
  return doc.dump();
}

extension::NetworkPermissions channel_network_permissions(const std::optional<nlohmann::json>& permissions) {
  if (!permissions || !permissions->is_object()) return {};
  const nlohmann::json* chosen = nullptr;
  if (const auto it = permissions->find("network"); it != permissions->end()) {
    chosen = &*it;
  } else {
    const nlohmann::json* at = &*permissions;
    for (const char* key : {"velquine", "permissions", "network"}) {
      if (!at->is_object()) return {};
      const auto next = at->find(key);
      if (next == at->end()) return {};
      at = &*next;
    }
    chosen = at;
  }
  auto read = extension::read_network_permissions(*chosen);
  if (auto* ok = std::get_if<extension::NetworkPermissions>(&read)) return std::move(*ok);
  return {};
}

std::set<std::string> channel_outbound_events(const extension::ExtensionManifest& manifest) {
  std::set<std::string> out;
  for (const auto& c : manifest.message_channels) add_string_array(out, c.config, "outboundEvents");
  for (const auto& c : manifest.event_channels) add_string_array(out, c.config, "outboundEvents");
  for (const auto& c : manifest.connectors) add_trimmed(out, c.host.stream_sink_event);
  return out;
}

std::set<std::string> channel_emit_events(const extension::ExtensionManifest& manifest) {
  std::set<std::string> out;
  for (const auto& c : manifest.message_channels) add_string_array(out, c.config, "inboundEvents");
  for (const auto& c : manifest.event_channels) add_string_array(out, c.config, "inboundEvents");
  for (const auto& c : manifest.connectors) {
    for (const auto& name : c.host.inbound_events) add_trimmed(out, name);
  }
  return out;
}

std::vector<ChannelDefinition> discover_channels(const std::filesystem::path& data_dir,
                                                 const std::vector<InstalledExtension>& extensions,
                                                 const std::map<std::string, std::string>& env) {
  std::vector<ChannelDefinition> out;
  for (const auto& [folder, manifest] : extensions) {
    const bool has_module = !manifest.channels.empty() ||
                            std::any_of(manifest.connectors.begin(), manifest.connectors.end(),
                                        [](const auto& c) { return c.host.wasm_module.has_value(); });
    if (!has_module) continue;
    // A slash in the id gives nested folders, as written; ".." cannot climb out.
    const std::string config_id = channel_config_id(manifest.id);
    const std::filesystem::path rel(config_id);
    if (config_id.empty() || rel.is_absolute() ||
        std::any_of(rel.begin(), rel.end(), [](const auto& part) { return part == ".." || part == "."; })) {
      std::fprintf(stderr, "[channel] failed to create config dir %s: invalid extension id\n",
                   log::escape_controls(text_of(layout::datas_dir(data_dir) / rel)).c_str());
      continue;
    }
    const auto config_dir = layout::datas_dir(data_dir) / rel;
    std::error_code ec;
    std::filesystem::create_directories(config_dir, ec);
    if (ec) {
      std::fprintf(stderr, "[channel] failed to create config dir %s: %s\n", log::escape_controls(text_of(config_dir)).c_str(),
                   os_error_text(ec).c_str());
      continue;
    }
    ChannelDefinition base;
    base.extension_id = manifest.id;
    base.config_dir = config_dir;
    base.config_json = channel_config_json(data_dir, config_dir, env);
    base.network = channel_network_permissions(manifest.permissions);
    base.outbound_events = channel_outbound_events(manifest);
    base.emit_events = channel_emit_events(manifest);

    std::vector<std::string> entries = manifest.channels;
    for (const auto& c : manifest.connectors) {
      if (!c.host.wasm_module) continue;
      const auto t = trim(*c.host.wasm_module);
      if (!t.empty()) entries.emplace_back(t);
    }
    std::set<std::filesystem::path> seen;
    for (const auto& entry : entries) {
      const auto path = folder / entry;
      if (!std::filesystem::exists(path, ec)) {
        log::warn(kLogTarget, "channel module missing", {{"extension", manifest.id}, {"module", text_of(path)}});
        std::fprintf(stderr, "[channel] %s declares missing module %s\n", log::escape_controls(manifest.id).c_str(),
                     log::escape_controls(text_of(path)).c_str());
        continue;
      }
      auto key = std::filesystem::canonical(path, ec);
      if (ec) key = path;
      if (!seen.insert(key).second) continue;
      ChannelDefinition def = base;
      def.module_path = path;
      out.push_back(std::move(def));
    }
  }
  return out;
}

}  // namespace vq::channel
