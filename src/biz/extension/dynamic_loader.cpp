#include "biz/extension/dynamic_loader.hpp"

#include <algorithm>
#include <mutex>

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/capability_ref.hpp"
#include "domain/extension/extension_storage.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/extension/manifest_validation.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/extension/skill_cache.hpp"
#include "domain/fs/layout.hpp"
#include "infra/extension/plugin_tool_command.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "infra/extension/plugin_tool_runtime.hpp"

namespace vq::extension {

namespace fs = std::filesystem;
using nlohmann::json;
using tool::SharedTool;

namespace {

constexpr std::string_view kLogTarget = "velquined_domain::plugin::loader::dynamic_loader";

std::string capability_id(std::string_view extension_id, std::string_view id) {
  auto result = scoped_id::normalize_capability_id(extension_id, id);
  if (!result.error.empty()) throw Error(std::move(result.error));
  return std::move(result.id);
}

// Qualified ids of the declarations; ids that cannot be qualified are left out.
std::vector<std::string> qualified_ids(std::string_view extension_id, const std::vector<ToolSpec>& tools) {
  std::vector<std::string> out;
  for (const ToolSpec& t : tools) {
    try {
      out.push_back(qualify_tool_id(extension_id, t.id));
    } catch (const Error&) {
    }
  }
  return out;
}

std::vector<std::string> connector_tool_ids(const LoadedExtension& record, bool host) {
  std::vector<std::string> out;
  for (const ConnectorSpec& c : record.manifest.connectors) {
    auto ids = qualified_ids(record.extension_id, host ? c.host.tools : c.agent.tools);
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The map key of a tool name: its canonical id when it has one, else the trimmed name.
template <class Map>
auto find_tool_key(const Map& map, std::string_view name) {
  const std::string trimmed(trim(name));
  if (auto canonical = canonical_tool_id(name)) {
    if (auto it = map.find(*canonical); it != map.end()) return it;
  }
  return map.find(trimmed);
}

void erase_names(std::map<std::string, SharedTool, std::less<>>& map, const std::vector<std::string>& names) {
  for (const std::string& n : names) map.erase(n);
}

void erase_renderers_of(std::map<std::string, RendererRegistration, std::less<>>& map, std::string_view extension_id) {
  std::erase_if(map, [&](const auto& entry) { return entry.second.extension_id == extension_id; });
}

// A command tool as the loader registers it: bound to a call's context it runs in the context's
// workspace, so a turn's relative paths and writes land in its project and not in the installed
// package; unbound (a provider driver's tool) it runs in its declared working directory. The
// bound copy is made per call, so a tool set kept between turns never carries one project's root.
class ContextCommandTool final : public BuiltinTool, public tool::ContextBoundTool {
 public:
  ContextCommandTool(std::shared_ptr<const PluginToolCommand> command, std::optional<fs::path> project_root)
      : command_(std::move(command)), project_root_(std::move(project_root)) {}

  std::string_view name() const override { return command_->name(); }
  ToolDefinition definition() const override { return command_->definition(); }
  rt::Task<ToolOutput> execute(json arguments) const override {
    // The copy holding the root is made only for the tool that runs: binding copies every tool.
    std::shared_ptr<const PluginToolCommand> command =
        project_root_ ? command_->with_project_root(project_root_) : command_;
    auto running = command->execute(std::move(arguments));
    co_return co_await std::move(running);
  }
  SharedTool for_call_context(const tool::ToolCallContext& context) const override {
    std::optional<fs::path> root = context.workspace_root;
    // An empty path would be the daemon's own working directory.
    if (root && root->empty()) root.reset();
    return std::make_shared<ContextCommandTool>(command_, std::move(root));
  }

 private:
  std::shared_ptr<const PluginToolCommand> command_;
  std::optional<fs::path> project_root_;
};

// A runtime-backed tool as the loader registers it: unbound (a provider driver's call, which has
// no turn) its media references take data URLs only; bound to a call's context, files inside
// that context's folders too. The bound copy is made per call, like the command tool's.
class ContextPluginTool final : public BuiltinTool, public tool::ContextBoundTool {
 public:
  explicit ContextPluginTool(std::shared_ptr<const PluginToolRuntime> plugin) : plugin_(std::move(plugin)) {}

  std::string_view name() const override { return plugin_->name(); }
  ToolDefinition definition() const override { return plugin_->definition(); }
  // Each call holds the plugin tool it runs on until it ends.
  rt::Task<ToolOutput> execute(json arguments) const override {
    std::shared_ptr<const PluginToolRuntime> plugin = plugin_;
    co_return co_await plugin->execute(std::move(arguments));
  }
  rt::Task<std::unique_ptr<ToolTextStream>> call(json arguments) const override {
    std::shared_ptr<const PluginToolRuntime> plugin = plugin_;
    co_return co_await plugin->call(std::move(arguments));
  }
  rt::Task<ToolStream> stream(json arguments) const override {
    std::shared_ptr<const PluginToolRuntime> plugin = plugin_;
    co_return co_await plugin->stream(std::move(arguments));
  }
  SharedTool for_call_context(const tool::ToolCallContext& context) const override {
    return std::make_shared<ContextPluginTool>(plugin_tool_for_call(*plugin_, context));
  }

 private:
  std::shared_ptr<const PluginToolRuntime> plugin_;
};

}  // namespace

std::shared_ptr<PluginToolRuntime> plugin_tool_for_call(const PluginToolRuntime& tool,
                                                        const tool::ToolCallContext& context) {
  std::optional<fs::path> workspace = context.workspace_root;
  // An empty path would be the daemon's own working directory.
  if (workspace && workspace->empty()) workspace.reset();
  if (!workspace) return tool.with_media_files({});
  return tool.with_media_files(
      [workspace = *std::move(workspace), shared = context.shared_asset_root](std::string_view named) {
        // The file tools' reading rule over the call's own folders: relative to the workspace,
        // absolute inside the workspace or the shared asset folder, never through a link leading out.
        tool::files::PathResolution resolved = tool::files::resolve_read_path(workspace, {}, shared, named);
        return resolved.path;
      });
}

json loaded_extension_json(const LoadedExtension& record) {
  return json{{"extension_id", record.extension_id},
              {"manifest", manifest_to_value(record.manifest)},
              {"is_active", record.is_active},
              {"loaded_tools", record.loaded_tools},
              {"loaded_skills", record.loaded_skills}};
}

json extension_network_permission(const ExtensionManifest& manifest) {
  if (!manifest.permissions || !manifest.permissions->is_object()) return nullptr;
  const json& permissions = *manifest.permissions;
  if (auto it = permissions.find("network"); it != permissions.end()) return *it;
  const json* node = &permissions;
  for (const char* key : {"velquine", "permissions", "network"}) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return *node;
}

std::vector<SharedTool> build_extension_tools(std::string_view extension_id, const ToolSpec& declaration,
                                              const fs::path& extension_dir, const fs::path& data_root,
                                              const json& network_permission,
                                              const std::shared_ptr<PluginRuntime>& runtime,
                                              const std::shared_ptr<EventPublisherSlot>& events) {
  qualify_tool_id(extension_id, declaration.id);
  if (std::holds_alternative<HostToolKind>(declaration.kind)) return {};
  if (std::holds_alternative<WasmToolKind>(declaration.kind)) {
    return {std::make_shared<ContextPluginTool>(PluginToolRuntime::from_declaration(
        extension_id, declaration, extension_dir, data_root, network_permission, runtime, events))};
  }
  return {std::make_shared<ContextCommandTool>(PluginToolCommand::from_declaration(extension_id, declaration, extension_dir),
                                               std::nullopt)};
}

DynamicLoader::DynamicLoader(std::shared_ptr<tool::CoreToolRegistry> registry, std::shared_ptr<PluginRuntime> runtime,
                             std::shared_ptr<EventPublisherSlot> events)
    : registry_(std::move(registry)), runtime_(std::move(runtime)), events_(std::move(events)) {
  if (!runtime_) runtime_ = std::make_shared<UnavailablePluginRuntime>();
  if (!events_) events_ = std::make_shared<EventPublisherSlot>();
}

LoadedExtension DynamicLoader::load_extension_dir(const fs::path& dir) {
  log::info(kLogTarget, "loading extension package", {{"dir", dir.string()}});
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Error("extension directory does not exist: " + dir.string());
  const fs::path manifest_path = dir / "manifest.json";
  if (!fs::is_regular_file(manifest_path, ec)) throw Error("manifest.json not found in " + dir.string());
  const auto text = read_file(manifest_path, ec, kConfigReadBound, Links::follow);
  if (!text) throw Error("failed to read manifest from " + manifest_path.string() + ": " + os_error_text(ec));
  ExtensionManifest manifest;
  try {
    manifest = parse_manifest_text(*text);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to parse manifest: ") + e.what());
  }
  register_tool_display_names(manifest);

  const std::string extension_id = manifest.id;
  if (!is_valid_package_name(extension_id)) {
    throw Error("plugin id '" + extension_id + "' must match @org/name or @org.name");
  }

  LoadedExtension record{extension_id, manifest, {}, {}, true};
  for (const SkillSpec& s : manifest.skills) record.loaded_skills.push_back(capability_id(extension_id, s.id));
  for (const ConnectorSpec& c : manifest.connectors) {
    for (const SkillSpec& s : c.agent.skills) record.loaded_skills.push_back(capability_id(extension_id, s.id));
  }

  // A reload may replace what the previous load of this extension registered.
  std::vector<std::string> old_core, old_host, old_agent;
  {
    std::shared_lock lock(loaded_mutex_);
    if (auto it = loaded_.find(extension_id); it != loaded_.end()) {
      old_core = it->second.loaded_tools;
      old_host = connector_tool_ids(it->second, true);
      old_agent = connector_tool_ids(it->second, false);
    }
  }

  std::optional<fs::path> data_root = extensions_data_root(dir.parent_path());
  if (!data_root) data_root = layout::resolve_data_dir();
  const json network = extension_network_permission(manifest);
  auto build = [&](const ToolSpec& declaration) {
    return build_extension_tools(extension_id, declaration, dir, *data_root, network, runtime_, events_);
  };

  std::vector<RendererRegistration> renderers;
  {
    std::shared_lock lock(renderer_mutex_);
    std::vector<std::string> seen;
    for (const RendererSpec& r : manifest.renderers) {
      std::string qualified = capability_id(extension_id, r.id);
      if (contains(seen, qualified)) {
        throw Error("[CONFLICT] duplicate renderer '" + qualified + "' in extension '" + extension_id + "'");
      }
      seen.push_back(qualified);
      if (auto it = renderers_.find(qualified); it != renderers_.end() && it->second.extension_id != extension_id) {
        throw Error("[CONFLICT] renderer '" + qualified + "' is already registered by '" + it->second.extension_id +
                    "'");
      }
      RendererSpec spec = r;
      spec.id = std::move(qualified);
      renderers.push_back(RendererRegistration{std::move(spec), extension_id, dir});
    }
  }

  auto check_core = [&](const SharedTool& t) {
    const std::string name(t->name());
    if (tool::registry_has_tool(*registry_, name) && !contains(old_core, name)) {
      throw Error("[CONFLICT] tool '" + name + "' is already registered");
    }
    return name;
  };
  std::vector<SharedTool> core_tools;
  for (const ToolSpec& declaration : manifest.tools) {
    for (SharedTool& t : build(declaration)) {
      record.loaded_tools.push_back(check_core(t));
      core_tools.push_back(std::move(t));
    }
  }

  std::vector<std::pair<std::string, SharedTool>> host_tools;
  {
    std::shared_lock lock(host_mutex_);
    for (const ConnectorSpec& c : manifest.connectors) {
      for (const ToolSpec& declaration : c.host.tools) {
        for (SharedTool& t : build(declaration)) {
          std::string name(t->name());
          if (host_tools_.contains(name) && !contains(old_host, name)) {
            throw Error("[CONFLICT] host tool '" + name + "' is already registered");
          }
          host_tools.emplace_back(std::move(name), std::move(t));
        }
      }
    }
  }

  std::vector<std::pair<std::string, SharedTool>> agent_tools;
  for (const ConnectorSpec& c : manifest.connectors) {
    for (const ToolSpec& declaration : c.agent.tools) {
      for (SharedTool& t : build(declaration)) {
        std::string name = check_core(t);
        if (!contains(record.loaded_tools, name)) record.loaded_tools.push_back(name);
        agent_tools.emplace_back(std::move(name), std::move(t));
      }
    }
  }

  // Nothing fails from here on.
  for (const std::string& name : old_core) registry_->unregister_dynamic_tool(name);
  for (const SharedTool& t : core_tools) registry_->register_dynamic_tool(t);
  for (const auto& [name, t] : agent_tools) registry_->register_dynamic_tool(t);
  {
    std::unique_lock lock(host_mutex_);
    erase_names(host_tools_, old_host);
    for (auto& [name, t] : host_tools) host_tools_.insert_or_assign(std::move(name), std::move(t));
  }
  {
    std::unique_lock lock(agent_mutex_);
    erase_names(agent_tools_, old_agent);
    for (auto& [name, t] : agent_tools) agent_tools_.insert_or_assign(std::move(name), std::move(t));
  }
  {
    std::unique_lock lock(renderer_mutex_);
    erase_renderers_of(renderers_, extension_id);
    for (RendererRegistration& r : renderers) {
      std::string key = r.renderer.id;
      renderers_.insert_or_assign(std::move(key), std::move(r));
    }
  }
  {
    std::unique_lock lock(loaded_mutex_);
    loaded_.insert_or_assign(extension_id, record);
  }
  invalidate_skill_caches();
  // A reload may bring other components: what was made ahead for the old ones goes.
  if (runtime_) runtime_->release_prepared_instances();
  return record;
}

void DynamicLoader::deactivate_extension(std::string_view extension_id) {
  std::unique_lock lock(loaded_mutex_);
  auto it = loaded_.find(extension_id);
  if (it == loaded_.end()) throw Error("extension '" + std::string(extension_id) + "' not found");
  LoadedExtension& record = it->second;
  for (const std::string& name : record.loaded_tools) registry_->unregister_dynamic_tool(name);
  {
    std::unique_lock host(host_mutex_);
    erase_names(host_tools_, connector_tool_ids(record, true));
  }
  {
    std::unique_lock agent(agent_mutex_);
    erase_names(agent_tools_, connector_tool_ids(record, false));
  }
  {
    std::unique_lock renderers(renderer_mutex_);
    erase_renderers_of(renderers_, extension_id);
  }
  record.is_active = false;
  invalidate_skill_caches();
  if (runtime_) runtime_->release_prepared_instances();
}

void DynamicLoader::unload_extension(std::string_view extension_id) {
  deactivate_extension(extension_id);
  std::unique_lock lock(loaded_mutex_);
  if (auto it = loaded_.find(extension_id); it != loaded_.end()) loaded_.erase(it);
}

std::vector<LoadedExtension> DynamicLoader::list_loaded_extensions() const {
  std::shared_lock lock(loaded_mutex_);
  std::vector<LoadedExtension> out;
  out.reserve(loaded_.size());
  for (const auto& [id, record] : loaded_) out.push_back(record);
  return out;
}

void DynamicLoader::visit_loaded_extensions(const std::function<void(const LoadedExtension&)>& visit) const {
  std::shared_lock lock(loaded_mutex_);
  for (const auto& [id, record] : loaded_) visit(record);
}

std::optional<LoadedExtensionSummary> DynamicLoader::get_loaded_extension(std::string_view extension_id) const {
  std::shared_lock lock(loaded_mutex_);
  auto it = loaded_.find(extension_id);
  if (it == loaded_.end()) return std::nullopt;
  const LoadedExtension& r = it->second;
  return LoadedExtensionSummary{r.extension_id, r.loaded_tools, r.loaded_skills, r.is_active};
}

bool DynamicLoader::is_connector_agent_tool(std::string_view name) const {
  std::shared_lock lock(agent_mutex_);
  return find_tool_key(agent_tools_, name) != agent_tools_.end();
}

SharedTool DynamicLoader::find_connector_host_tool(std::string_view name) const {
  std::shared_lock lock(host_mutex_);
  auto it = find_tool_key(host_tools_, name);
  return it == host_tools_.end() ? nullptr : it->second;
}

std::optional<RendererRegistration> DynamicLoader::find_renderer_registration(std::string_view extension_id,
                                                                              std::string_view renderer_id) const {
  const std::string_view ext = trim(extension_id);
  const std::string_view renderer = trim(renderer_id);
  if (ext.empty() || renderer.empty()) return std::nullopt;
  std::optional<std::string> key = canonical_tool_id(renderer);
  if (!key) {
    auto capability = scoped_id::normalize_capability_id(ext, renderer);
    if (capability.error.empty()) key = std::move(capability.id);
  }
  std::shared_lock lock(renderer_mutex_);
  auto it = key ? renderers_.find(*key) : renderers_.end();
  if (it == renderers_.end()) it = renderers_.find(renderer);
  if (it == renderers_.end()) return std::nullopt;
  const RendererRegistration& found = it->second;
  if (found.extension_id == ext ||
      ascii_iequals(canonical_package_id(found.extension_id), canonical_package_id(ext))) {
    return found;
  }
  return std::nullopt;
}

std::vector<RendererRegistration> DynamicLoader::list_renderer_registrations() const {
  std::shared_lock lock(renderer_mutex_);
  std::vector<RendererRegistration> out;
  for (const auto& [key, r] : renderers_) out.push_back(r);
  return out;
}

void DynamicLoader::set_event_publisher(std::shared_ptr<EventPublisher> publisher) {
  events_->set(std::move(publisher));
}

}  // namespace vq::extension
