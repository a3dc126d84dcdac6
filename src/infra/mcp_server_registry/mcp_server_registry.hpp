#pragma once
// The configured MCP servers, kept in `mcp_servers.json` directly in the data directory, and
// the registry that lists, registers and removes them under one read-write lock. This is the
// only code that reads or writes the file. Registering only records the entry: no process is
// started here.
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "domain/mcp/mcp_server_config.hpp"

namespace vq::mcp {

inline constexpr const char* kMcpServersFile = "mcp_servers.json";

// The entries of the file; a missing file gives none. Throws vq::Error with the path and the
// cause (": failed to read config: ", ": <parse error>", ": expected a servers array", ...).
std::vector<McpServerConfig> load_mcp_servers(const std::filesystem::path& path);
// Writes {"schemaVersion":1,"servers":[...]} (two-space indent) through a "<file>.<unique>.json.tmp" and a
// rename. Every entry is validated first; nothing is written when one fails.
void save_mcp_servers(const std::filesystem::path& path, const std::vector<McpServerConfig>& servers);

class McpServerRegistry {
 public:
  explicit McpServerRegistry(std::filesystem::path path) : path_(std::move(path)) {}
  static std::shared_ptr<McpServerRegistry> in_data_dir(const std::filesystem::path& data_dir) {
    return std::make_shared<McpServerRegistry>(data_dir / kMcpServersFile);
  }

  std::vector<McpServerConfig> list_servers() const;
  // Replaces the entry of the same name in place, or appends. `config` must be validated
  // (new_mcp_server_config); it is checked again before anything is written.
  void register_server(const McpServerConfig& config);
  // Drops every entry of exactly that name; false (and no write) when none matched.
  bool remove_server(const std::string& name);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex lock_;
};

}  // namespace vq::mcp
