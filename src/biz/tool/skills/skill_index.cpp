#include "biz/tool/skills/skill_index.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "biz/tool/core_tool_set.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/fs/walk_budget.hpp"
#include "common/json/read.hpp"
#include "common/json/strict.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/capability_ref.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/extension/skill_spec.hpp"
#include "domain/fs/layout.hpp"

namespace vq::tool::skills {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kFreshFor = std::chrono::seconds(5);
constexpr int kPackageSearchDepth = 3;
constexpr std::size_t kExcerptBytes = 240;

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Subdirectories in byte order of their names; an unreadable directory has none.
std::vector<fs::path> sorted_subdirs(const fs::path& dir, WalkBudget& budget) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && budget.take(); it.increment(ec)) {
    if (is_dir(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

std::string replace_hyphens(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

void add_unique_dir(std::vector<fs::path>& list, fs::path candidate) {
  if (!is_dir(candidate)) return;
  if (std::find(list.begin(), list.end(), candidate) != list.end()) return;
  list.push_back(std::move(candidate));
}

// ---- package discovery ----

void find_packages(const fs::path& dir, int level, std::vector<fs::path>& out, WalkBudget& budget) {
  if (is_file(dir / "manifest.json")) {
    out.push_back(dir);
    return;
  }
  if (level >= kPackageSearchDepth) return;
  for (const fs::path& sub : sorted_subdirs(dir, budget)) find_packages(sub, level + 1, out, budget);
}

std::vector<fs::path> package_dirs(const fs::path& root, WalkBudget& budget) {
  std::vector<fs::path> out;
  for (const fs::path& sub : sorted_subdirs(root, budget)) find_packages(sub, 1, out, budget);
  return out;
}

// ---- fingerprint ----

using Fingerprint = std::vector<std::pair<fs::path, std::optional<fs::file_time_type>>>;

void stamp(Fingerprint& fp, const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  fp.emplace_back(p, ec ? std::nullopt : std::optional<fs::file_time_type>(t));
}

Fingerprint compute_fingerprint(const SkillSearchRoots& roots) {
  Fingerprint fp;
  WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
  for (const fs::path& r : roots.extensionRoots) stamp(fp, r);
  for (const fs::path& r : roots.skillRoots) stamp(fp, r);
  for (const fs::path& r : roots.extensionRoots) {
    for (const fs::path& pkg : package_dirs(r, budget)) {
      stamp(fp, pkg);
      stamp(fp, pkg / "manifest.json");
      stamp(fp, pkg / "skills");
      for (const fs::path& d : sorted_subdirs(pkg / "skills", budget))
        if (is_file(d / "SKILL.md")) stamp(fp, d / "SKILL.md");
    }
  }
  for (const fs::path& r : roots.skillRoots)
    for (const fs::path& d : sorted_subdirs(r, budget))
      if (is_file(d / "SKILL.md")) stamp(fp, d / "SKILL.md");
  std::stable_sort(fp.begin(), fp.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return fp;
}

// ---- front matter ----

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> unquote(std::string_view value) {
  if (starts_with(value, "\"")) {
    json parsed = vq::json::parse_value_or_discarded(value);
    if (parsed.is_discarded() || !parsed.is_string()) return std::nullopt;
    return parsed.get<std::string>();
  }
  if (starts_with(value, "'")) {
    if (value.size() < 2 || value.back() != '\'') return std::nullopt;
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (!value.empty() && std::string_view("[{&*!>|").find(value.front()) != std::string_view::npos)
    return std::nullopt;
  const auto cut = value.find(" #");
  return std::string(trim(value.substr(0, cut)));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  auto text = read_file(p, ec, kWholeReadBound, Links::follow);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// ---- entries ----

struct PushArgs {
  std::string id;
  std::string packageId;
  std::string packageName;
  std::string packageDescription;
  fs::path rootPath;
  std::optional<fs::path> skillMd;
  std::string nameHint;
  std::string descriptionHint;
  std::string promptTemplate;
};

struct TitleScan {
  std::string title;
  std::string excerpt;
};

TitleScan scan_title_and_excerpt(std::string_view text) {
  TitleScan scan;
  bool have_title = false;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line == "---") continue;
    if (!have_title && starts_with(line, "#")) {
      const std::string_view title = trim(line.substr(line.find_first_not_of('#') == std::string_view::npos
                                                          ? line.size()
                                                          : line.find_first_not_of('#')));
      if (!title.empty()) {
        scan.title = std::string(title);
        have_title = true;
      }
      continue;
    }
    if (starts_with(line, "#") || line.empty()) {
      if (!scan.excerpt.empty()) break;
      continue;
    }
    if (!scan.excerpt.empty()) scan.excerpt += ' ';
    scan.excerpt += line;
    if (scan.excerpt.size() >= kExcerptBytes) break;
  }
  return scan;
}

class IndexBuilder {
 public:
  std::vector<SkillIndexEntry> entries;

  void push(PushArgs a) {
    if (!seen_.insert(a.id).second) return;
    SkillIndexEntry e;
    const auto colon = a.id.rfind(':');
    e.slug = colon == std::string::npos ? a.id : a.id.substr(colon + 1);
    std::optional<SkillFrontMatter> fm;
    TitleScan scan;
    bool scanned = false;
    if (a.skillMd) {
      fm = parse_skill_front_matter(*a.skillMd);
      if (!fm) {
        if (auto text = read_text(*a.skillMd)) {
          scan = scan_title_and_excerpt(*text);
          scanned = true;
        }
      }
    }
    const std::string_view name_hint = trim(a.nameHint);
    if (!name_hint.empty()) e.name = std::string(name_hint);
    else if (fm && !trim(fm->name).empty()) e.name = std::string(trim(fm->name));
    else if (!scan.title.empty()) e.name = scan.title;
    else e.name = e.slug;
    if (fm && !trim(fm->description).empty()) e.description = std::string(trim(fm->description));
    else if (!trim(a.descriptionHint).empty()) e.description = std::string(trim(a.descriptionHint));
    else if (scanned && !scan.excerpt.empty()) e.description = scan.excerpt;
    e.declaredName = fm ? std::string(trim(fm->name)) : std::string();
    e.promptTemplate = std::string(trim(a.promptTemplate));
    e.hasSkillMd = a.skillMd && is_file(*a.skillMd);
    e.id = std::move(a.id);
    e.packageId = std::move(a.packageId);
    e.packageName = std::move(a.packageName);
    e.packageDescription = std::move(a.packageDescription);
    e.rootPath = std::move(a.rootPath);
    e.skillMdPath = std::move(a.skillMd);
    entries.push_back(std::move(e));
  }

 private:
  std::set<std::string> seen_;
};

std::string_view after_last_colon_or_slash(std::string_view id) {
  const auto pos = id.find_last_of(":/");
  return pos == std::string_view::npos ? id : id.substr(pos + 1);
}

// A skill folder in `folder` named like `key` (hyphens read as underscores, letter case ignored).
std::optional<fs::path> find_skill_folder(const fs::path& folder, const std::string& key) {
  if (is_file(folder / key / "SKILL.md")) return folder / key / "SKILL.md";
  WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
  for (const fs::path& sub : sorted_subdirs(folder, budget)) {
    if (!ascii_iequals(replace_hyphens(sub.filename().string()), key)) continue;
    if (is_file(sub / "SKILL.md")) return sub / "SKILL.md";
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_skill_document(const fs::path& pkg, const std::string& package_id,
                                               const extension::SkillSpec& spec) {
  std::string candidate;
  const std::string_view path = spec.path ? trim(*spec.path) : std::string_view();
  if (!path.empty()) {
    candidate = std::string(path);
  } else {
    std::string_view local = spec.id;
    bool stripped = false;
    for (const std::string& prefix :
         {package_id + "/", package_id + ".", extension::canonical_package_id(package_id) + ":"}) {
      if (starts_with(local, prefix)) {
        local.remove_prefix(prefix.size());
        stripped = true;
        break;
      }
    }
    if (!stripped) local = after_last_colon_or_slash(local);
    candidate = "skills/" + ascii_lower(trim(local)) + "/SKILL.md";
  }
  auto resolved = files::resolve_sandbox_path(pkg, candidate);
  if (resolved && is_dir(*resolved.path)) resolved = files::resolve_sandbox_path(pkg, candidate + "/SKILL.md");
  if (resolved && is_file(*resolved.path)) return *resolved.path;

  const std::string key = ascii_lower(replace_hyphens(std::string(trim(after_last_colon_or_slash(spec.id)))));
  if (key.empty()) return std::nullopt;
  std::vector<fs::path> folders;
  if (auto home = home_dir()) folders.push_back(fs::path(*home) / ".agents" / "skills");
  folders.push_back(layout::resolve_data_dir() / "skills");
  folders.push_back(pkg / "skills");
  for (const fs::path& folder : folders)
    if (auto found = find_skill_folder(folder, key)) return found;
  return std::nullopt;
}

namespace {

void index_package(IndexBuilder& b, const fs::path& pkg, WalkBudget& budget) {
  const auto text = read_text(pkg / "manifest.json");
  if (!text) return;
  const json manifest = vq::json::parse_value_or_discarded(*text);
  if (manifest.is_discarded() || !manifest.is_object()) return;
  const auto id_it = manifest.find("id");
  if (id_it == manifest.end() || !id_it->is_string()) return;
  const std::string_view raw_id = trim(id_it->get_ref<const std::string&>());
  if (raw_id.empty()) return;
  const std::string package_id = ascii_lower(extension::canonical_package_id(raw_id));
  const auto name_it = manifest.find("name");
  const std::string package_name = name_it != manifest.end() && name_it->is_string()
                                       ? std::string(trim(name_it->get_ref<const std::string&>()))
                                       : package_id;
  const auto desc_it = manifest.find("description");
  const std::string package_description = desc_it != manifest.end() && desc_it->is_string()
                                              ? std::string(trim(desc_it->get_ref<const std::string&>()))
                                              : std::string();
  std::vector<extension::SkillSpec> specs;
  try {
    const auto skills_it = manifest.find("skills");
    specs = vq::json::from_value<std::vector<extension::SkillSpec>>(skills_it == manifest.end() ? json() : *skills_it);
  } catch (const std::exception&) {
    specs.clear();  // an unusable list declares nothing; the folders below still count
  }
  std::set<std::string> declared_folders;
  for (const extension::SkillSpec& spec : specs) {
    auto normalized = scoped_id::normalize_capability_id(package_id, spec.id);
    if (!normalized.error.empty()) continue;
    std::optional<fs::path> md = resolve_skill_document(pkg, package_id, spec);
    fs::path root = pkg;
    if (md && md->has_parent_path()) {
      root = md->parent_path();
      declared_folders.insert(ascii_lower(root.filename().string()));
    }
    b.push({std::move(normalized.id), package_id, package_name, package_description, std::move(root), std::move(md),
            spec.name, spec.description.value_or(""), spec.prompt_template});
  }
  for (const fs::path& d : sorted_subdirs(pkg / "skills", budget)) {
    const std::string folder = d.filename().string();
    if (declared_folders.count(ascii_lower(folder)) != 0 || !is_file(d / "SKILL.md")) continue;
    auto normalized = scoped_id::normalize_capability_id(package_id, folder);
    if (!normalized.error.empty()) continue;
    b.push({std::move(normalized.id), package_id, package_name, package_description, d, d / "SKILL.md", "", "", ""});
  }
}

std::vector<SkillIndexEntry> build_index(const SkillSearchRoots& roots) {
  IndexBuilder b;
  WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
  for (const fs::path& r : roots.extensionRoots)
    for (const fs::path& pkg : package_dirs(r, budget)) index_package(b, pkg, budget);
  for (const fs::path& r : roots.skillRoots) {
    for (const fs::path& d : sorted_subdirs(r, budget)) {
      const std::string folder = d.filename().string();
      if (!is_valid_utf8(folder)) continue;
      const std::string_view name = trim(folder);
      if (name.empty() || starts_with(folder, ".") || !is_file(d / "SKILL.md") ||
          !extension::is_valid_resource_name(folder))
        continue;
      b.push({std::string(kLocalSkillsPackageId) + ":" + ascii_lower(name), std::string(kLocalSkillsPackageId),
              std::string(kLocalSkillsPackageName), "", d, d / "SKILL.md", "", "", ""});
    }
  }
  return std::move(b.entries);
}

// ---- cache ----

struct CacheEntry {
  Clock::time_point confirmed;
  Fingerprint fingerprint;
  std::vector<SkillIndexEntry> entries;
};

using CacheKey = std::pair<std::vector<fs::path>, std::vector<fs::path>>;

struct SkillIndexCache {
  std::shared_mutex mutex;
  std::map<CacheKey, CacheEntry> entries;
};

SkillIndexCache& cache() {
  static SkillIndexCache instance;
  return instance;
}

std::mutex g_clock_mutex;
SkillIndexClock g_clock;

Clock::time_point now() {
  SkillIndexClock clock;
  {
    std::lock_guard lock(g_clock_mutex);
    clock = g_clock;
  }
  return clock ? clock() : Clock::now();
}

CacheKey key_of(const SkillSearchRoots& roots) { return {roots.extensionRoots, roots.skillRoots}; }

}  // namespace

void set_skill_index_clock(SkillIndexClock clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

SkillSearchRoots skill_search_roots() {
  SkillSearchRoots roots;
  const fs::path data_dir = layout::resolve_data_dir();
  const auto home = home_dir();
  add_unique_dir(roots.extensionRoots, layout::plugin_files_dir(data_dir));
  if (home) {
    add_unique_dir(roots.extensionRoots, layout::plugin_files_dir(fs::path(*home) / ".velquine-sit"));
    add_unique_dir(roots.extensionRoots, layout::plugin_files_dir(fs::path(*home) / ".velquine"));
  }
  // Not the working directory nor any folder above it: started below /tmp, an "extensions"
  // folder any local user can make there would hand the model its SKILL.md as instructions. A
  // development tree's packages come in through VELQUINE_EXTENSION_ROOTS and are installed.
  if (home) {
    const std::set<fs::path> readable = collect_readable_roots({data_dir, home, installed_skill_roots(data_dir)});
    for (fs::path candidate : {fs::path(*home) / ".agents" / "skills", fs::path(*home) / ".omp" / "agent" / "skills"}) {
      const bool authorised = std::any_of(readable.begin(), readable.end(), [&](const fs::path& root) {
        return files::path_is_under(root, candidate);
      });
      if (authorised) add_unique_dir(roots.skillRoots, std::move(candidate));
    }
  }
  return roots;
}

std::vector<SkillIndexEntry> load_skill_index(const SkillSearchRoots& roots) {
  SkillIndexCache& c = cache();
  const CacheKey key = key_of(roots);
  {
    std::shared_lock lock(c.mutex);
    auto it = c.entries.find(key);
    if (it != c.entries.end() && now() - it->second.confirmed < kFreshFor) return it->second.entries;
  }
  Fingerprint fp = compute_fingerprint(roots);
  std::unique_lock lock(c.mutex);
  const auto at = now();
  auto it = c.entries.find(key);
  if (it != c.entries.end() && (at - it->second.confirmed < kFreshFor || it->second.fingerprint == fp)) {
    it->second.confirmed = at;
    return it->second.entries;
  }
  CacheEntry fresh{at, std::move(fp), build_index(roots)};
  auto& stored = c.entries.insert_or_assign(key, std::move(fresh)).first->second;
  return stored.entries;
}

void invalidate_skill_index(const SkillSearchRoots& roots) {
  SkillIndexCache& c = cache();
  std::unique_lock lock(c.mutex);
  c.entries.erase(key_of(roots));
}

std::optional<SkillFrontMatter> parse_skill_front_matter_text(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty() || trim(lines[0]) != "---") return std::nullopt;
  std::optional<std::string> name;
  std::string description;
  std::string_view joiner;  // empty while no block scalar is open
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (trim(line) == "---") {
      if (name && !trim(*name).empty()) return SkillFrontMatter{*name, description};
      return std::nullopt;
    }
    if (!joiner.empty() && (line.empty() || line.front() == ' ' || line.front() == '\t')) {
      if (!description.empty()) description += joiner;
      description += trim(line);
      continue;
    }
    joiner = {};
    if (starts_with(line, "name:")) {
      name = unquote(trim(line.substr(5)));
    } else if (starts_with(line, "description:")) {
      const std::string_view rest = trim(line.substr(12));
      description = unquote(rest).value_or("");
      if (starts_with(rest, "|")) joiner = "\n";
      else if (starts_with(rest, ">")) joiner = " ";
    }
  }
  return std::nullopt;
}

std::optional<SkillFrontMatter> parse_skill_front_matter(const fs::path& file) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  return parse_skill_front_matter_text(*text);
}

json skill_summary_json(const SkillIndexEntry& e) {
  return json{{"id", e.id},
              {"slug", e.slug},
              {"name", e.name},
              {"packageId", e.packageId},
              {"description", e.description},
              {"hasSkillMd", e.hasSkillMd},
              {"rootPath", e.rootPath.string()},
              {"skillMdPath", e.skillMdPath ? e.skillMdPath->string() : std::string()}};
}

std::string skill_preview_line(const SkillIndexEntry& e) {
  return e.id + " rootPath: " + e.rootPath.string() + " skillMdPath: " + (e.skillMdPath ? e.skillMdPath->string() : "");
}

bool package_filter_matches(const SkillIndexEntry& entry, const std::optional<std::string>& filter) {
  return package_filter_matches(std::string_view(entry.packageId), filter);
}

bool package_filter_matches(std::string_view package_id, const std::optional<std::string>& filter) {
  if (!filter || trim(*filter).empty()) return true;
  auto normalize = [](std::string_view text) {
    text = trim(text);
    while (starts_with(text, "@")) text.remove_prefix(1);
    std::string out = ascii_lower(text);
    std::replace(out.begin(), out.end(), '/', '.');
    return out;
  };
  const std::string package = normalize(package_id);
  const std::string wanted = normalize(*filter);
  if (package == wanted) return true;
  const std::string suffix = "." + wanted;
  return package.size() >= suffix.size() && package.compare(package.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace vq::tool::skills
