#pragma once
// Where the agents' skills come from: the local skill folders a user keeps outside any package
// ($HOME/.agents/skills, $HOME/.omp/agent/skills, <data dir>/skills), and the one list of
// skill sources the rest of the daemon reads: every installed package with its usable skills,
// then one synthetic "@velquine.core" source per local skill no package already provides.
// Both listings read the disk (run them on the blocking pool) and are kept for one second;
// invalidate_skill_caches() drops what is kept.
#include "domain/extension/manifest.hpp"
#include "infra/agent_store/services.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::extension {

inline constexpr std::string_view kCoreSkillPackageId = "@velquine.core";

struct SkillSource {
  std::filesystem::path folder;  // the package folder, or the local skill's own folder
  ExtensionManifest manifest;    // its skill lists keep only the usable skills
  // An installed package's skills as its manifest declares them, usable or not: its own, then
  // each connector's agent side (in the order of manifest.connectors). A skill lookup walks
  // these, so a declared skill that cannot be read is named as such rather than not found.
  std::vector<SkillSpec> declared_skills;
  std::vector<std::vector<SkillSpec>> declared_connector_skills;
};

// The local skill entries (a JSON array of {id, extensionId, name, description, targetRoot,
// rootPath, isSymlink, isProtected}); unreadable roots and folders are skipped.
nlohmann::json list_local_skills(const std::filesystem::path& data_dir);

// The skill sources. `key` only selects the cache slot. Throws vq::Error "[NOT_FOUND]
// installed plugin '<id>' not found" when a package folder goes away while it is listed.
std::vector<SkillSource> list_skill_extensions(const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& key = std::nullopt);

// The installed skills as agents bind them: for every skill source, in listing order, its
// declared skills (the manifest's own, then each connector's agent side), each with the folder
// of its SKILL.md when it has one. Kept as long as the listing it is made from. Throws as
// list_skill_extensions.
std::vector<agent_store::InstalledSkillPackage> list_installed_skills(const std::filesystem::path& data_dir);
// The folders of those skills (each once, in listing order): the companion files of a skill an
// agent may use are read from there.
std::vector<std::filesystem::path> installed_skill_roots(const std::filesystem::path& data_dir);

// Appends the canonical path of every direct sub-folder of a root holding a regular file
// SKILL.md, unless that path is already in `out`.
void collect_skill_md_dirs(const std::vector<std::filesystem::path>& roots, std::vector<std::filesystem::path>& out);

// The text after the last ':' with '-' and '_' removed, lower-cased: equal keys are one skill.
std::string skill_match_key(std::string_view text);

// Whether a declared skill stays in its package's list: a valid id, a name, and a readable
// SKILL.md, or (without a path) a prompt template.
bool skill_is_available(std::string_view manifest_id, const std::filesystem::path& package_dir, const SkillSpec& skill);

// The lookup result {summary, content} of a declared skill when it is the requested one
// (its normalised id equals `requested_id` ignoring ASCII case), else none. `connector_id` is
// given for a skill on a connector's agent side. Throws vq::Error "[NOT_FOUND] ..." when the
// skill has no readable content.
std::optional<nlohmann::json> extension_skill_entry(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& package_dir,
                                                    std::string_view package_id, const SkillSpec& skill,
                                                    std::string_view requested_id,
                                                    const std::optional<std::string>& connector_id);

}  // namespace vq::extension
