#include "biz/services/space_capability_snapshot.hpp"

#include <algorithm>
#include <map>

#include "biz/extension/dynamic_loader.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/capability_ref.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/extension/provider_driver_spec.hpp"
#include "domain/extension/source_bundles.hpp"
#include "infra/mcp_server_registry/mcp_server_registry.hpp"

namespace vq::services {

using nlohmann::json;
namespace {

constexpr std::string_view kTarget = "velquined_biz::services::space_capability";

std::optional<std::string> text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> first_text(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto value = text_member(object, key)) return value;
  return std::nullopt;
}

void put_list(json& out, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) out[key] = list;
}

bool is_mcp(const extension::ToolSpec& tool) { return std::holds_alternative<extension::McpToolKind>(tool.kind); }

std::optional<SkillCapability> skill_entry(const extension::SkillSpec& skill, const std::string& extension_id,
                                           const std::string& version) {
  const auto normalized = scoped_id::normalize_capability_id(extension_id, skill.id);
  if (!normalized.error.empty()) return std::nullopt;
  SkillCapability entry = with_extension_id(with_version(new_skill_capability(normalized.id, skill.name), version),
                                            extension_id);
  entry.tags = skill.tags;
  if (skill.description) entry = with_description(std::move(entry), *skill.description);
  return entry;
}

json extension_capability(const std::string& id, const extension::ExtensionManifest& m, bool active) {
  std::vector<std::string> skills, tools, mcp, kinds;
  for (const auto& s : m.skills) skills.push_back(s.name);
  for (const auto& t : m.tools) {
    tools.push_back(t.name);
    if (is_mcp(t)) mcp.push_back(t.name);
  }
  if (!skills.empty()) kinds.push_back("skills");
  if (!tools.empty()) kinds.push_back("tools");
  if (!mcp.empty()) kinds.push_back("mcp_servers");
  if (!m.services.empty()) kinds.push_back("services");
  if (!m.providers.empty()) kinds.push_back("providers");
  if (!m.provider_drivers.empty()) kinds.push_back("providerDrivers");
  if (!m.themes.empty()) kinds.push_back("themes");
  if (!m.channels.empty()) kinds.push_back("channels");
  json out{{"id", id}, {"name", m.name}, {"version", m.version}, {"isActive", active}};
  if (m.description) out["description"] = *m.description;
  if (m.author) out["author"] = *m.author;
  put_list(out, "contributedCapabilities", kinds);
  put_list(out, "skills", skills);
  put_list(out, "tools", tools);
  put_list(out, "mcpServers", mcp);
  put_list(out, "services", m.services);
  return out;
}

json memory_counts(const std::vector<SpaceMemoryEntry>& memories) {
  std::uint64_t semantic = 0, episodic = 0, procedural = 0;
  std::optional<std::int64_t> last;
  for (const auto& m : memories) {
    if (m.kind == "semantic")
      ++semantic;
    else if (m.kind == "episodic")
      ++episodic;
    else
      ++procedural;
    last = std::max(last.value_or(m.updated_at_unix_ms), m.updated_at_unix_ms);
  }
  json out{{"semanticCount", semantic},
           {"episodicCount", episodic},
           {"proceduralCount", procedural},
           {"totalCount", semantic + episodic + procedural}};
  if (last) out["lastUpdatedAtUnixMs"] = *last;
  return out;
}

}  // namespace

SkillCapability new_skill_capability(std::string id, std::string name) {
  SkillCapability s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}
SkillCapability with_version(SkillCapability skill, std::string version) {
  skill.version = std::move(version);
  return skill;
}
SkillCapability with_description(SkillCapability skill, std::string description) {
  skill.description = std::move(description);
  return skill;
}
SkillCapability with_extension_id(SkillCapability skill, std::string extension_id) {
  skill.extension_id = std::move(extension_id);
  return skill;
}

json skill_capability_json(const SkillCapability& s) {
  json out{{"id", s.id}, {"name", s.name}, {"tags", s.tags}, {"enabled", s.enabled}};
  if (s.version) out["version"] = *s.version;
  if (s.description) out["description"] = *s.description;
  if (s.prompt_template) out["promptTemplate"] = *s.prompt_template;
  if (s.extension_id) out["extensionId"] = *s.extension_id;
  return out;
}

std::vector<std::string> provider_protocols(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> provider_model_ids(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
      continue;
    }
    if (!e.is_object()) continue;
    // The first of the members that is a text, as for the provider's own address and account.
    if (auto id = first_text(e, {"id", "modelId", "name"})) out.push_back(std::move(*id));
  }
  return out;
}

std::optional<json> provider_capability(const json& summary) {
  if (!summary.is_object()) return std::nullopt;
  const std::string name(trim(text_member(summary, "name").value_or("")));
  if (name.empty()) return std::nullopt;
  const bool enabled = !(summary.contains("enabled") && summary["enabled"] == false);
  std::string status = "unconfigured";
  if (!enabled) {
    status = "disabled";
  } else if (!trim(text_member(summary, "key").value_or("")).empty() ||
             text_member(summary, "credentialStatus") == std::optional<std::string>("configured") ||
             (summary.contains("isLocal") && summary["isLocal"] == true) ||
             ascii_lower(trim(text_member(summary, "authType").value_or(""))) == "none") {
    status = "ready";
  }
  json out{{"id", text_member(summary, "id").value_or(name)},
           {"name", name},
           {"status", status},
           {"isReady", status == "ready"},
           {"enabled", enabled}};
  if (auto alias = text_member(summary, "alias")) out["alias"] = *alias;
  if (auto base = first_text(summary, {"baseUrl", "base_url"})) out["baseUrl"] = *base;
  if (auto account = first_text(summary, {"accountId", "account_id"})) out["accountId"] = *account;
  put_list(out, "protocols", provider_protocols(summary.value("protocols", json())));
  put_list(out, "models", provider_model_ids(summary.value("models", json())));
  return out;
}

std::string tool_category(std::string_view name) {
  if (name.starts_with("mcp__")) return "mcp";
  if (name == "read" || name == "write" || name == "edit") return "filesystem";
  if (name == "bash" || name == "exec" || name == "sh") return "process";
  if (name.find("ast") != std::string_view::npos) return "ast";
  return "system";
}

json build_space_capability_snapshot(const SpaceCapabilitySources& sources, const std::string& space_id) {
  // 1. The manifests of the installed extension folders (a folder whose manifest cannot be
  // read contributes nothing).
  std::vector<std::pair<std::string, std::filesystem::path>> folders;
  if (!sources.extensions_dir.empty()) folders = extension::list_installed_extensions(sources.extensions_dir);
  std::vector<std::pair<std::string, extension::ExtensionManifest>> manifests;
  for (const auto& [id, folder] : folders) {
    try {
      manifests.emplace_back(id, extension::load_source_manifest(folder));
    } catch (const std::exception& e) {
      log::warn(kTarget, "extension manifest skipped", {{"extension_id", id}, {"error", e.what()}});
    }
  }

  // 2, 3. Extensions (by id, as listed) and their skills.
  json extensions = json::array();
  json skills = json::array();
  std::vector<std::string> skill_ids;
  auto add_skills = [&](const std::string& extension_id, const extension::ExtensionManifest& m) {
    for (const auto& s : m.skills) {
      auto entry = skill_entry(s, extension_id, m.version);
      if (!entry || std::find(skill_ids.begin(), skill_ids.end(), entry->id) != skill_ids.end()) continue;
      skill_ids.push_back(entry->id);
      skills.push_back(skill_capability_json(*entry));
    }
  };
  for (const auto& [id, m] : manifests) {
    bool active = false;
    if (sources.extensions)
      if (auto loaded = sources.extensions->get_loaded_extension(id)) active = loaded->is_active;
    extensions.push_back(extension_capability(id, m, active));
    add_skills(id, m);
  }

  // 4. Provider drivers, as the drivers list shows them.
  json drivers = json::array();
  if (sources.provider_drivers) {
    extension::DriverKeysSeen keys;
    for (const auto& spec : sources.provider_drivers()) {
      if (!keys.first(spec.driver_key)) continue;
      json value = vq::json::to_value(spec);
      if (value.contains("presetModels") && value["presetModels"].empty()) value.erase("presetModels");
      drivers.push_back(std::move(value));
    }
  }

  // 5, 11. Providers and the models they offer.
  json providers = json::array();
  json models = json::array();
  if (sources.provider_summaries) {
    const json summaries = sources.provider_summaries();
    for (const auto& summary : summaries.is_array() ? summaries : json::array()) {
      auto provider = provider_capability(summary);
      if (!provider) continue;
      std::string key = (*provider)["id"].get<std::string>();
      if (key.empty()) key = (*provider)["name"].get<std::string>();
      for (const auto& model : provider->value("models", json::array())) {
        const std::string id(trim(model.get<std::string>()));
        if (id.empty()) continue;
        models.push_back({{"id", key + ":" + id},
                          {"providerId", key},
                          {"modelId", id},
                          {"name", id},
                          {"enabled", (*provider)["enabled"]}});
      }
      providers.push_back(std::move(*provider));
    }
  }

  // 7. Renderers of the loaded plugins, by plugin id and renderer id.
  json renderers = json::array();
  if (sources.extensions) {
    auto registrations = sources.extensions->list_renderer_registrations();
    std::sort(registrations.begin(), registrations.end(), [](const auto& a, const auto& b) {
      return std::tie(a.extension_id, a.renderer.id) < std::tie(b.extension_id, b.renderer.id);
    });
    for (const auto& r : registrations) {
      json value = vq::json::to_value(r.renderer);
      value["pluginId"] = r.extension_id;
      renderers.push_back(std::move(value));
    }
  }

  // 8. The space's memories.
  std::vector<SpaceMemoryEntry> memories;
  if (sources.space_memories) {
    try {
      memories = sources.space_memories(space_id);
    } catch (const std::exception& e) {
      throw Error(std::string("failed to load space memories: ") + e.what());
    }
  }

  // 9. The configured MCP servers.
  json mcp_servers = json::array();
  if (sources.mcp_servers) {
    std::vector<mcp::McpServerConfig> servers;
    try {
      servers = sources.mcp_servers->list_servers();
    } catch (const std::exception& e) {
      throw Error(std::string("failed to load mcp servers: ") + e.what());
    }
    for (const auto& s : servers)
      mcp_servers.push_back({{"id", s.name},
                             {"name", s.name},
                             {"transport", "stdio"},
                             {"status", "configured"},
                             {"command", s.command},
                             {"toolCount", 0},
                             {"tools", json::array()}});
  }

  // 10. The tools of the space's scope.
  json tools = json::array();
  if (sources.tool_definitions)
    for (const auto& def : sources.tool_definitions(space_id)) {
      json tool{{"name", def.name}, {"description", def.description}, {"sandboxed", true}, {"category", tool_category(def.name)}};
      if (!def.parametersSchema.is_null()) tool["parametersSchema"] = def.parametersSchema;
      tools.push_back(std::move(tool));
    }

  // 6. No stateful-service registry runs in this daemon: the list is empty.
  return json{{"spaceId", space_id},
              {"categories", {"providers", "models", "skills", "mcp", "events", "tools"}},
              {"providers", providers},
              {"models", models},
              {"connectedData", json::array()},
              {"eventSubscriptions", json::array()},
              {"spaceMemories", memory_counts(memories)},
              {"skills", skills},
              {"mcpServers", mcp_servers},
              {"tools", tools},
              {"providerDrivers", drivers},
              {"renderers", renderers},
              {"modelProviders", providers},
              {"extensions", extensions},
              {"statefulServices", json::array()},
              {"memoryEngine", "sqlite_markdown_vault"},
              {"updatedAtUnixMs", std::max<std::int64_t>(unix_ms(), 0)}};
}

json SnapshotSpaceCapabilityService::snapshot_json(const std::string& space_id) {
  return build_space_capability_snapshot(sources_, space_id);
}

SpaceCapabilityDetail SnapshotSpaceCapabilityService::capability_detail(const std::string& space_id) {
  SpaceCapabilityDetail detail;
  detail.snapshot = build_space_capability_snapshot(sources_, space_id);
  detail.categories = detail.snapshot["categories"].get<std::vector<std::string>>();
  detail.providers = detail.snapshot["providers"];
  detail.models = detail.snapshot["models"];
  return detail;
}

}  // namespace vq::services
