#include "biz/extension/skill_sources.hpp"

#include "biz/tool/skills/skill_index.hpp"
#include "common/fs/walk_budget.hpp"
#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/capability_ref.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/extension/manifest_validation.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/extension/skill_cache.hpp"
#include "domain/extension/source_bundles.hpp"
#include "domain/fs/layout.hpp"
#include "common/util/unique_list.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace vq::extension {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kKeptFor = std::chrono::seconds(1);

// What a listing depended on besides the disk: a kept result serves only the same inputs.
struct ListingInputs {
  fs::path data_dir;
  std::optional<std::string> home;
  std::uint64_t generation = 0;
  friend bool operator==(const ListingInputs&, const ListingInputs&) = default;
};

template <typename T>
struct Kept {
  Clock::time_point at;
  ListingInputs inputs;
  T value;
};

std::optional<std::string> home_text() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

ListingInputs current_inputs(const fs::path& data_dir) { return {data_dir, home_text(), skill_cache_generation()}; }

template <typename T>
bool fresh(const Kept<T>& kept, const ListingInputs& inputs) {
  return kept.inputs == inputs && Clock::now() - kept.at < kKeptFor;
}

std::mutex local_mutex;
std::optional<Kept<json>> local_kept;
std::mutex sources_mutex;
std::map<std::optional<std::string>, Kept<std::vector<SkillSource>>> sources_kept;
// Every turn's tool set stamp reads the installed skills: they are kept as long as the listing
// they were made from.
std::mutex installed_mutex;
std::optional<Kept<std::vector<agent_store::InstalledSkillPackage>>> installed_kept;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links: a link to a folder counts
}

std::optional<std::string> normalized_id(std::string_view package, std::string_view reference) {
  auto result = scoped_id::normalize_capability_id(package, reference);
  if (!result.error.empty()) return std::nullopt;
  return std::move(result.id);
}

std::string slug_of(std::string_view name) {
  std::string slug(name);
  std::replace(slug.begin(), slug.end(), '-', '_');
  return ascii_lower(slug);
}

json build_local_skills(const fs::path& data_dir, const std::optional<std::string>& home) {
  std::vector<std::pair<fs::path, std::string_view>> roots;
  if (home) {
    roots.emplace_back(fs::path(*home) / ".agents" / "skills", "agents");
    roots.emplace_back(fs::path(*home) / ".omp" / "agent" / "skills", "omp");
  }
  roots.emplace_back(data_dir / "skills", "codex");
  json out = json::array();
  std::vector<std::string> taken;
  for (const auto& [root, label] : roots) {
    if (!is_dir(root)) continue;
    std::error_code ec;
    std::vector<fs::path> entries;
    WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end && budget.take(); it.increment(ec))
      entries.push_back(it->path());
    if (ec) continue;
    for (const fs::path& entry : entries) {
      if (!is_dir(entry)) continue;
      const std::string raw = entry.filename().string();
      const std::string_view name = is_valid_utf8(raw) ? trim(raw) : std::string_view();
      if (name.empty() || name.front() == '.') continue;
      const std::string slug = slug_of(name);
      const std::string key = skill_match_key(slug);
      if (std::find(taken.begin(), taken.end(), key) != taken.end()) continue;
      const auto id = normalized_id(kCoreSkillPackageId, slug);
      if (!id) continue;
      const auto front = tool::skills::parse_skill_front_matter(entry / "SKILL.md");
      if (!front) continue;
      taken.push_back(key);
      out.push_back({{"id", *id},
                     {"extensionId", kCoreSkillPackageId},
                     {"name", slug},
                     {"description", front->description},
                     {"targetRoot", label},
                     {"rootPath", utf8_lossy(entry.string())},
                     {"isSymlink", false},
                     {"isProtected", false}});
    }
  }
  return out;
}

std::vector<SkillSpec> available_skills(const ExtensionManifest& manifest, const fs::path& folder,
                                        const std::vector<SkillSpec>& skills) {
  std::vector<SkillSpec> kept;
  for (const SkillSpec& s : skills)
    if (skill_is_available(manifest.id, folder, s)) kept.push_back(s);
  return kept;
}

// The installed package in `folder` with its skill lists filtered, or none when its manifest
// is unusable or does not declare exactly `id`.
std::optional<SkillSource> installed_source(const fs::path& folder, const std::string& id) {
  const fs::path file = folder / "manifest.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto text = read_file(file, ec, kConfigReadBound, Links::follow);
  if (!text) return std::nullopt;
  ExtensionManifest manifest;
  try {
    manifest = parse_manifest_text(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (manifest.id != id || !is_valid_package_name(manifest.id)) return std::nullopt;
  SkillSource source{folder, {}, manifest.skills, {}};
  manifest.skills = available_skills(manifest, folder, manifest.skills);
  for (ConnectorSpec& connector : manifest.connectors) {
    source.declared_connector_skills.push_back(connector.agent.skills);
    connector.agent.skills = available_skills(manifest, folder, connector.agent.skills);
  }
  register_tool_display_names(manifest);
  source.manifest = std::move(manifest);
  return source;
}

bool provides_skill(const SkillSource& source, const std::string& key) {
  return std::any_of(source.manifest.skills.begin(), source.manifest.skills.end(), [&](const SkillSpec& s) {
    if (skill_match_key(s.id) == key) return true;
    const auto id = normalized_id(source.manifest.id, s.id);
    return id && skill_match_key(*id) == key;
  });
}

ExtensionManifest synthetic_manifest(const std::string& id, const std::string& description, std::string version) {
  ExtensionManifest m;
  m.id = std::string(kCoreSkillPackageId);
  m.name = "velquine Core";
  m.version = std::move(version);
  SkillSpec skill;
  skill.id = id;
  skill.name = id.substr(id.rfind(':') + 1);
  skill.description = description;
  skill.path = "SKILL.md";
  m.skills.push_back(std::move(skill));
  return m;
}

std::vector<SkillSource> build_sources(const fs::path& data_dir) {
  const fs::path extensions = layout::plugin_files_dir(data_dir);
  std::vector<std::string> ids;
  for (const PackageFolderEntry& entry : scan_installed_packages(extensions)) ids.push_back(entry.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Every folder is found again before any manifest is read: a package gone meanwhile fails
  // the whole listing rather than leaving it silently short. One second scan serves every id.
  const std::vector<PackageFolderEntry> again = scan_installed_packages(extensions);
  std::vector<fs::path> folders;
  for (const std::string& id : ids) {
    auto found = std::find_if(again.begin(), again.end(), [&](const PackageFolderEntry& e) { return e.id == id; });
    if (found == again.end()) throw Error("[NOT_FOUND] installed plugin '" + id + "' not found");
    folders.push_back(found->path);
  }

  std::vector<SkillSource> sources;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto source = installed_source(folders[i], ids[i])) sources.push_back(std::move(*source));

  std::string core_version = "local";
  for (const SkillSource& s : sources)
    if (ascii_iequals(canonical_package_id(s.manifest.id), kCoreSkillPackageId)) core_version = s.manifest.version;

  for (const json& local : list_local_skills(data_dir)) {
    const auto id_it = local.find("id");
    const auto root_it = local.find("rootPath");
    if (id_it == local.end() || !id_it->is_string() || root_it == local.end() || !root_it->is_string()) continue;
    const auto id = normalized_id(kCoreSkillPackageId, id_it->get_ref<const std::string&>());
    if (!id) continue;
    const fs::path root = root_it->get<std::string>();
    const auto front = tool::skills::parse_skill_front_matter(root / "SKILL.md");
    if (!front) continue;
    const std::string key = skill_match_key(*id);
    if (std::any_of(sources.begin(), sources.end(), [&](const SkillSource& s) { return provides_skill(s, key); }))
      continue;
    ExtensionManifest synthetic = synthetic_manifest(*id, front->description, core_version);
    std::vector<SkillSpec> declared = synthetic.skills;
    sources.push_back({root, std::move(synthetic), std::move(declared), {}});
  }
  return sources;
}

bool same_path_text(std::string_view stored, const fs::path& path) { return fs::path(stored) == path; }

}  // namespace

std::string skill_match_key(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) text.remove_prefix(colon + 1);
  std::string stripped;
  for (char c : text)
    if (c != '-' && c != '_') stripped += c;
  return to_lower(stripped);
}

json list_local_skills(const fs::path& data_dir) {
  const ListingInputs inputs = current_inputs(data_dir);
  {
    std::lock_guard lock(local_mutex);
    if (local_kept && fresh(*local_kept, inputs)) return local_kept->value;
  }
  json result = build_local_skills(data_dir, inputs.home);
  std::lock_guard lock(local_mutex);
  local_kept = Kept<json>{Clock::now(), inputs, result};
  return result;
}

std::vector<SkillSource> list_skill_extensions(const fs::path& data_dir, const std::optional<std::string>& key) {
  const ListingInputs inputs = current_inputs(data_dir);
  {
    std::lock_guard lock(sources_mutex);
    auto it = sources_kept.find(key);
    if (it != sources_kept.end() && fresh(it->second, inputs)) return it->second.value;
  }
  std::vector<SkillSource> result = build_sources(data_dir);
  std::lock_guard lock(sources_mutex);
  sources_kept.insert_or_assign(key, Kept<std::vector<SkillSource>>{Clock::now(), inputs, result});
  return result;
}

std::vector<agent_store::InstalledSkillPackage> list_installed_skills(const fs::path& data_dir) {
  const ListingInputs inputs = current_inputs(data_dir);
  {
    std::lock_guard lock(installed_mutex);
    if (installed_kept && fresh(*installed_kept, inputs)) return installed_kept->value;
  }
  Clock::time_point listed_at = Clock::now();
  const std::vector<SkillSource> sources = list_skill_extensions(data_dir);
  {
    std::lock_guard lock(sources_mutex);
    auto it = sources_kept.find(std::nullopt);
    if (it != sources_kept.end() && it->second.inputs == inputs) listed_at = std::min(listed_at, it->second.at);
  }
  std::vector<agent_store::InstalledSkillPackage> out;
  for (const SkillSource& source : sources) {
    agent_store::InstalledSkillPackage package{source.manifest.id, {}};
    auto add = [&](const SkillSpec& spec) {
      agent_store::InstalledSkill skill{spec.id, spec.name, spec.description, std::nullopt};
      // A skill without a document (a prompt template only) has no folder of its own; its
      // package folder is not handed out in its place.
      if (auto md = tool::skills::resolve_skill_document(source.folder, source.manifest.id, spec))
        skill.root_path = md->parent_path();
      package.skills.push_back(std::move(skill));
    };
    for (const SkillSpec& spec : source.manifest.skills) add(spec);
    for (const ConnectorSpec& connector : source.manifest.connectors)
      for (const SkillSpec& spec : connector.agent.skills) add(spec);
    out.push_back(std::move(package));
  }
  std::lock_guard lock(installed_mutex);
  installed_kept = Kept<std::vector<agent_store::InstalledSkillPackage>>{listed_at, inputs, out};
  return out;
}

std::vector<fs::path> installed_skill_roots(const fs::path& data_dir) {
  UniqueList<fs::path, PathHash> roots;
  for (const auto& package : list_installed_skills(data_dir))
    for (const auto& skill : package.skills)
      if (skill.root_path) roots.add(*skill.root_path);
  return roots;
}

void collect_skill_md_dirs(const std::vector<fs::path>& roots, std::vector<fs::path>& found) {
  UniqueList<fs::path, PathHash> out;
  for (fs::path& earlier : found) out.add(std::move(earlier));
  for (const fs::path& root : roots) {
    std::error_code ec;
    std::vector<fs::path> entries;
    WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end && budget.take(); it.increment(ec))
      entries.push_back(it->path());
    if (ec) continue;
    for (const fs::path& entry : entries) {
      if (!is_dir(entry) || !fs::is_regular_file(entry / "SKILL.md", ec)) continue;
      fs::path canonical = fs::canonical(entry, ec);
      if (ec) continue;
      out.add(std::move(canonical));
    }
  }
  found = out.take();
}

bool skill_is_available(std::string_view manifest_id, const fs::path& package_dir, const SkillSpec& skill) {
  if (!normalized_id(manifest_id, skill.id)) return false;
  if (trim(skill.name).empty()) return false;
  if (const auto doc = tool::skills::resolve_skill_document(package_dir, std::string(manifest_id), skill))
    if (tool::skills::parse_skill_front_matter(*doc)) return true;
  return !skill.path && !trim(skill.prompt_template).empty();
}

std::optional<json> extension_skill_entry(const fs::path& data_dir, const fs::path& package_dir,
                                          std::string_view package_id, const SkillSpec& skill,
                                          std::string_view requested_id,
                                          const std::optional<std::string>& connector_id) {
  const auto declared = normalized_id(package_id, skill.id);
  if (!declared || !ascii_iequals(*declared, requested_id)) return std::nullopt;
  const std::string id(requested_id);
  std::string content;
  fs::path root;
  if (const auto doc = tool::skills::resolve_skill_document(package_dir, std::string(package_id), skill)) {
    std::error_code ec;
    auto text = read_file(*doc, ec, kWholeReadBound, Links::follow);
    if (!text) throw Error("[NOT_FOUND] cannot read skill '" + id + "': " + os_error_text(ec));
    content = std::move(*text);
    root = doc->parent_path();
  } else {
    if (skill.path || trim(skill.prompt_template).empty())
      throw Error("[NOT_FOUND] skill '" + id + "' has no readable content");
    content = skill.prompt_template;
    root = package_dir;
  }
  for (const json& local : list_local_skills(data_dir)) {
    const auto local_id = local.find("id");
    const auto local_root = local.find("rootPath");
    if (local_id == local.end() || !local_id->is_string() || local_root == local.end() || !local_root->is_string())
      continue;
    if (ascii_iequals(local_id->get_ref<const std::string&>(), id) &&
        same_path_text(local_root->get_ref<const std::string&>(), root))
      return json{{"summary", local}, {"content", std::move(content)}};
  }
  std::error_code ec;
  const bool is_symlink = fs::is_symlink(root, ec) && !ec;
  json summary{{"id", id},
               {"name", skill.name},
               {"description", skill.description.value_or("")},
               {"targetRoot", "extension"},
               {"extensionId", package_id},
               {"rootPath", utf8_lossy(root.string())},
               {"isSymlink", is_symlink},
               {"isProtected", true}};
  if (connector_id) {
    summary["connectorId"] = *connector_id;
    summary["audience"] = "agent";
  }
  return json{{"summary", std::move(summary)}, {"content", std::move(content)}};
}

}  // namespace vq::extension
