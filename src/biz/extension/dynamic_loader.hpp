#pragma once
// The extension loader: makes an installed extension folder part of the running daemon. A load
// reads and validates the manifest, builds a tool object for each tool the daemon can run
// (command-backed for cli and mcp, runtime-backed for wasm; host tools are declarations only),
// registers the manifest's tools and its connectors' agent tools in the core tool registry
// under their qualified ids, keeps the connectors' host tools and agent tools and the
// extension's renderers in maps of their own, and records the loaded extension. Every check
// comes before the first change, so a failed load leaves every table as it was. Deactivation
// takes it all out of service and keeps the record; unloading also drops the record.
// All operations are short and blocking; run loads on the blocking pool.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/tool/core_tool_registry.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/extension/plugin_runtime.hpp"

namespace vq::extension {

struct LoadedExtension {
  std::string extension_id;  // the manifest's id as written
  ExtensionManifest manifest;
  std::vector<std::string> loaded_tools;   // qualified ids registered in the core registry
  std::vector<std::string> loaded_skills;  // capability ids
  bool is_active = true;
  friend bool operator==(const LoadedExtension&, const LoadedExtension&) = default;
};

// {"extension_id", "manifest", "is_active", "loaded_tools", "loaded_skills"}.
nlohmann::json loaded_extension_json(const LoadedExtension& record);

struct LoadedExtensionSummary {
  std::string extension_id;
  std::vector<std::string> loaded_tools;
  std::vector<std::string> loaded_skills;
  bool is_active = true;
  friend bool operator==(const LoadedExtensionSummary&, const LoadedExtensionSummary&) = default;
};

struct RendererRegistration {
  RendererSpec renderer;  // its id is the qualified renderer id
  std::string extension_id;
  std::filesystem::path extension_dir;
  friend bool operator==(const RendererRegistration&, const RendererRegistration&) = default;
};

class PluginToolRuntime;

// The plugin tool as a call with `context` runs it: a file its media references name is taken
// only inside the context's workspace or shared asset folder, resolved as the reading file tools
// resolve a path; a context without a workspace gives it no file at all.
std::shared_ptr<PluginToolRuntime> plugin_tool_for_call(const PluginToolRuntime& tool,
                                                        const tool::ToolCallContext& context);

// The tool objects of one declaration (none for a host tool). Throws vq::Error when the id
// cannot be qualified or an MCP server description is invalid.
std::vector<tool::SharedTool> build_extension_tools(std::string_view extension_id, const ToolSpec& declaration,
                                                    const std::filesystem::path& extension_dir,
                                                    const std::filesystem::path& data_root,
                                                    const nlohmann::json& network_permission,
                                                    const std::shared_ptr<PluginRuntime>& runtime,
                                                    const std::shared_ptr<EventPublisherSlot>& events);

// What the manifest's permissions grant on the network: "network", else
// "velquine" → "permissions" → "network"; null when there is none.
nlohmann::json extension_network_permission(const ExtensionManifest& manifest);

class DynamicLoader {
 public:
  DynamicLoader(std::shared_ptr<tool::CoreToolRegistry> registry, std::shared_ptr<PluginRuntime> runtime,
                std::shared_ptr<EventPublisherSlot> events);

  // Loads or reloads the extension in `dir`; answers a copy of the stored record. Throws
  // vq::Error with the reason the load failed.
  LoadedExtension load_extension_dir(const std::filesystem::path& dir);
  // Throws vq::Error "extension '<id>' not found".
  void deactivate_extension(std::string_view extension_id);
  void unload_extension(std::string_view extension_id);

  std::vector<LoadedExtension> list_loaded_extensions() const;
  // Each loaded record in turn, under the loader's read lock (`visit` must not call back into
  // the loader), without copies.
  void visit_loaded_extensions(const std::function<void(const LoadedExtension&)>& visit) const;
  std::optional<LoadedExtensionSummary> get_loaded_extension(std::string_view extension_id) const;
  bool is_connector_agent_tool(std::string_view name) const;
  tool::SharedTool find_connector_host_tool(std::string_view name) const;
  std::optional<RendererRegistration> find_renderer_registration(std::string_view extension_id,
                                                                 std::string_view renderer_id) const;
  std::vector<RendererRegistration> list_renderer_registrations() const;
  void set_event_publisher(std::shared_ptr<EventPublisher> publisher);

  const std::shared_ptr<tool::CoreToolRegistry>& registry() const noexcept { return registry_; }

 private:
  std::shared_ptr<tool::CoreToolRegistry> registry_;
  std::shared_ptr<PluginRuntime> runtime_;
  std::shared_ptr<EventPublisherSlot> events_;
  // Lock order whenever two are held: loaded_ first.
  mutable std::shared_mutex loaded_mutex_;
  std::map<std::string, LoadedExtension, std::less<>> loaded_;
  mutable std::shared_mutex host_mutex_;
  std::map<std::string, tool::SharedTool, std::less<>> host_tools_;
  mutable std::shared_mutex agent_mutex_;
  std::map<std::string, tool::SharedTool, std::less<>> agent_tools_;
  mutable std::shared_mutex renderer_mutex_;
  std::map<std::string, RendererRegistration, std::less<>> renderers_;
};

}  // namespace vq::extension
