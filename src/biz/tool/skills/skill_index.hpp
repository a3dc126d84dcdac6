#pragma once
// The merged list of skills a tool context can see: skill folders inside installed extension
// packages (declared in the manifest or simply present under "skills") and local skill
// folders. Built by scanning and kept in a process-wide cache keyed by the folders scanned;
// an entry younger than 5 seconds is used as it is, an older one is revalidated by the
// modification times of what it scanned.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vq::extension {
struct SkillSpec;
}

namespace vq::tool::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kLocalSkillsPackageId = "@local.skills";
inline constexpr std::string_view kLocalSkillsPackageName = "本机技能目录";

struct SkillIndexEntry {
  std::string id;
  std::string slug;
  std::string name;
  std::string declaredName;
  std::string packageId;
  std::string packageName;
  std::string packageDescription;
  std::string description;
  fs::path rootPath;
  std::string promptTemplate;
  std::optional<fs::path> skillMdPath;
  bool hasSkillMd = false;
  friend bool operator==(const SkillIndexEntry&, const SkillIndexEntry&) = default;
};

struct SkillSearchRoots {
  std::vector<fs::path> extensionRoots;
  std::vector<fs::path> skillRoots;
  friend bool operator==(const SkillSearchRoots&, const SkillSearchRoots&) = default;
};

// Where the index looks, from the data directory, HOME, the working directory and its
// ancestors; only existing directories, each once.
SkillSearchRoots skill_search_roots();

// The cached or rebuilt index for these roots. Never fails.
std::vector<SkillIndexEntry> load_skill_index(const SkillSearchRoots& roots);
// Drops the cache entry of these roots, so the next lookup rebuilds.
void invalidate_skill_index(const SkillSearchRoots& roots);

// The clock the cache measures freshness with (steady by default); tests replace it.
using SkillIndexClock = std::function<std::chrono::steady_clock::time_point()>;
void set_skill_index_clock(SkillIndexClock clock);

struct SkillFrontMatter {
  std::string name;
  std::string description;
};
// The name and description of a SKILL.md's leading "---" block; none without a closed block
// carrying a non-empty name.
std::optional<SkillFrontMatter> parse_skill_front_matter(const fs::path& file);
std::optional<SkillFrontMatter> parse_skill_front_matter_text(std::string_view text);

// The SKILL.md of a skill a package declares: its `path` inside the package (a folder means
// its SKILL.md), else skills/<local id>/SKILL.md; failing those, a skill folder of the same
// name under ~/.agents/skills, the data directory's skills or the package's skills folder.
std::optional<fs::path> resolve_skill_document(const fs::path& package_dir, const std::string& package_id,
                                               const extension::SkillSpec& spec);

// {id, slug, name, packageId, description, hasSkillMd, rootPath, skillMdPath}.
nlohmann::json skill_summary_json(const SkillIndexEntry& entry);
// "skills" matches "@local.skills"; an absent or blank filter matches everything.
bool package_filter_matches(const SkillIndexEntry& entry, const std::optional<std::string>& filter);
bool package_filter_matches(std::string_view package_id, const std::optional<std::string>& filter);

// The preview line of a summary: "<id> rootPath: <root> skillMdPath: <md>".
std::string skill_preview_line(const SkillIndexEntry& entry);

}  // namespace vq::tool::skills
