#include "infra/mcp_server_registry/mcp_server_registry.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/node.hpp"
#include "common/util/os_error.hpp"

namespace vq::mcp {

std::vector<McpServerConfig> load_mcp_servers(const std::filesystem::path& path) {
  const std::string where = path.string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = read_file(path, ec, kConfigReadBound, Links::follow);
  if (!text) throw Error(where + ": failed to read config: " + os_error_text(ec));
  json::Node doc;
  try {
    doc = vq::json::parse(*text);
  } catch (const std::exception& e) {
    throw Error(where + ": " + e.what());
  }
  const json::Node* list = nullptr;
  if (doc.is_array()) {
    list = &doc;
  } else if (doc.is_object()) {
    // A document holding "servers" twice keeps the last, as its parsed value does.
    const json::Node* servers = nullptr;
    for (const auto& m : doc.members())
      if (m.key == "servers") servers = &m.value;
    if (servers && servers->is_array()) list = servers;
  }
  if (!list) throw Error(where + ": expected a servers array");
  std::vector<McpServerConfig> out;
  out.reserve(std::min<std::size_t>(list->items().size(), 1024));
  for (const auto& entry : list->items()) {
    try {
      out.push_back(read_mcp_server_entry(entry));
    } catch (const std::exception& e) {
      throw Error(where + ": " + e.what());
    }
  }
  return out;
}

void save_mcp_servers(const std::filesystem::path& path, const std::vector<McpServerConfig>& servers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : servers) {
    if (auto problem = validate_mcp_server_config(s)) throw Error("failed to serialize MCP servers: " + *problem);
    list.push_back(mcp_server_entry_json(s));
  }
  nlohmann::ordered_json doc;
  doc["schemaVersion"] = 1;
  doc["servers"] = std::move(list);
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Error("failed to create MCP data dir: " + os_error_text(ec));
  }
  try {
    atomic_write_file(path, doc.dump(2), AtomicWriteOptions::storage());
  } catch (const AtomicWriteError& e) {
    // The writer's text names its own step and path; this one names the step, then the system's error.
    const std::string what = e.what();
    const std::string cause = e.os_error() ? os_error_text(e.os_error()) : what;
    throw Error((what.starts_with("failed to replace") ? "failed to replace MCP servers: " : "failed to write MCP servers: ") +
                cause);
  }
}

std::vector<McpServerConfig> McpServerRegistry::list_servers() const {
  std::shared_lock lk(lock_);
  return load_mcp_servers(path_);
}

void McpServerRegistry::register_server(const McpServerConfig& config) {
  if (auto problem = validate_mcp_server_config(config)) throw Error(*problem);
  std::unique_lock lk(lock_);
  auto servers = load_mcp_servers(path_);
  auto same = std::find_if(servers.begin(), servers.end(), [&](const McpServerConfig& s) { return s.name == config.name; });
  if (same != servers.end())
    *same = config;
  else
    servers.push_back(config);
  save_mcp_servers(path_, servers);
}

bool McpServerRegistry::remove_server(const std::string& name) {
  std::unique_lock lk(lock_);
  auto servers = load_mcp_servers(path_);
  const auto removed = std::erase_if(servers, [&](const McpServerConfig& s) { return s.name == name; });
  if (removed == 0) return false;
  save_mcp_servers(path_, servers);
  return true;
}

}  // namespace vq::mcp
