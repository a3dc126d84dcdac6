#include "biz/extension/extension_skill_service.hpp"

#include "biz/extension/skill_sources.hpp"
#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/capability_ref.hpp"

namespace vq::extension {

using nlohmann::json;

namespace {

json skill_item(const SkillSpec& skill, const std::optional<std::string>& connector_id) {
  json item{{"spec", vq::json::to_value(skill)}};
  if (connector_id) item["connectorId"] = *connector_id;
  return item;
}

}  // namespace

json ExtensionSkillService::list_local_skills() { return extension::list_local_skills(data_dir_); }

std::vector<std::string> ExtensionSkillService::skill_lookup_keys(const std::string& id) {
  const auto scoped = scoped_id::parse_scoped_resource_id(id);
  if (!scoped) return {};
  auto normalized = scoped_id::normalize_capability_id(scoped->package, scoped->resource);
  if (!normalized.error.empty()) return {};
  std::vector<std::string> keys{std::string(trim(id))};
  if (normalized.id != keys.front()) keys.push_back(std::move(normalized.id));
  return keys;
}

std::vector<services::ExtensionSkills> ExtensionSkillService::load_space_extension_manifests(
    const std::optional<std::string>&) {
  std::vector<services::ExtensionSkills> out;
  // One cache slot for every space: keyed by the requested space, the kept listings would grow
  // with every id a client sends, and the listing is the same for all of them.
  for (const SkillSource& source : list_skill_extensions(data_dir_)) {
    services::ExtensionSkills entry;
    entry.entry = {{"rootPath", source.folder.string()}, {"extensionId", source.manifest.id}};
    // The declared skills, not only the usable ones the listings show.
    for (const SkillSpec& skill : source.declared_skills) entry.skills.push_back(skill_item(skill, std::nullopt));
    for (std::size_t i = 0; i < source.manifest.connectors.size() && i < source.declared_connector_skills.size(); ++i)
      for (const SkillSpec& skill : source.declared_connector_skills[i])
        entry.skills.push_back(skill_item(skill, source.manifest.connectors[i].id));
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<json> ExtensionSkillService::skill_detail_if_match(const std::vector<std::string>& keys,
                                                                 const json& entry, const json& skill) {
  const SkillSpec spec = vq::json::from_value<SkillSpec>(skill.at("spec"));
  std::optional<std::string> connector_id;
  if (auto it = skill.find("connectorId"); it != skill.end()) connector_id = it->get<std::string>();
  const std::filesystem::path folder = entry.at("rootPath").get<std::string>();
  const std::string package_id = entry.at("extensionId").get<std::string>();
  for (const std::string& key : keys) {
    if (auto found = extension_skill_entry(data_dir_, folder, package_id, spec, key, connector_id)) return found;
  }
  return std::nullopt;
}

}  // namespace vq::extension
