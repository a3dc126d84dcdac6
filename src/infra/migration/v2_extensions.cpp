// Legacy extensions, settings and top-level files of the layout migration: extension packages
// and configurations into plugin/, capability proposals, model categories, package versions and
// tool limits into their current files, settings files into core, stray logs into logs.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/util/os_error.hpp"
#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/json_file.hpp"
#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"
#include "infra/migration/helpers.hpp"
#include "infra/migration/v2_steps.hpp"

namespace vq::migration::v2 {

namespace fs = std::filesystem;

namespace {

std::vector<DirEntry> listed_or_fail(const Path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(os_error_text(ec));
  return list_dir_entries(dir);
}

bool starts_with_digit(std::string_view s) { return !s.empty() && s.front() >= '0' && s.front() <= '9'; }

std::optional<std::string> utf8_name(const std::string& name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The greatest of the version-named entries (byte order; ties to the later one listed): of the
// subfolders only for a package folder, of every entry for a package inside a scope folder.
std::optional<Path> newest_version(const std::vector<DirEntry>& entries, bool folders_only) {
  std::optional<Path> best;
  std::optional<std::string> best_name;
  bool any = false;
  for (const auto& e : entries) {
    if (!starts_with_digit(e.name) || left_as_link(e.path) || (folders_only && !is_dir(e.path))) continue;
    const auto name = utf8_name(e.name);
    if (!any || compare_optional_texts(name, best_name) >= 0) {
      best = e.path;
      best_name = name;
      any = true;
    }
  }
  return best;
}

void move_package(const Path& d, const Path& source, const std::string& plugin_id, LayoutMigrationSummary& summary) {
  const std::string id(vq::trim(plugin_id));
  const Path target = d / "plugin" / "files" / id;
  if (!is_safe_component(id) || entry_exists(target)) return;
  move_dir(source, target);
  ++summary.extensions;
}

}  // namespace

std::string map_legacy_plugin_id(std::string_view id) {
  if (id == "@qdl.vu") return "@mossfarl.vu";
  if (id == "@velquine.feishu") return "@mossfarl.feishu";
  return std::string(id);
}

void move_legacy_extension_packages(const Path& d, LayoutMigrationSummary& summary) {
  const Path root = d / "extensions";
  if (left_as_link(root) || !is_dir(root)) return;
  for (const auto& e : listed_or_fail(root)) {
    if (left_as_link(e.path) || !is_dir(e.path) || !e.name.starts_with("@")) continue;
    const auto children = list_dir_entries(e.path);
    if (auto version = newest_version(children, true)) {
      move_package(d, *version, map_legacy_plugin_id(e.name), summary);
      continue;
    }
    for (const auto& p : children) {
      if (left_as_link(p.path) || !is_dir(p.path) || !is_valid_utf8(p.name)) continue;
      const Path source = newest_version(list_dir_entries(p.path), false).value_or(p.path);
      move_package(d, source, map_legacy_plugin_id(e.name + "." + p.name), summary);
    }
  }
}

void move_legacy_extension_configs(const Path& d) {
  const Path root = d / "extension_configs";
  if (left_as_link(root) || !is_dir(root)) return;
  for (const auto& scope : listed_or_fail(root)) {
    if (left_as_link(scope.path) || !is_dir(scope.path)) continue;
    for (const auto& c : listed_or_fail(scope.path)) {
      if (left_as_link(c.path)) continue;
      const std::string id = map_legacy_plugin_id(scope.name + "." + c.name);
      if (!is_safe_component(id)) continue;
      const Path target_dir = d / "plugin" / "datas" / id;
      std::error_code ec;
      fs::create_directories(target_dir, ec);
      if (ec) throw Error(os_error_text(ec));
      if (is_file(c.path / "config.json")) move_file(c.path / "config.json", target_dir / "config.json");
    }
  }
}

void move_messenger_robots(const Path& d) {
  const Path source = d / "vu-robots.json";
  if (!is_file(source)) return;
  const Path dir = d / "plugin" / "datas" / "@mossfarl.vu";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(os_error_text(ec));
  move_file(source, dir / "vu-robots.json");
}

std::optional<nlohmann::json> read_proposals_file(const Path& p) {
  if (!entry_exists(p)) return std::nullopt;
  const std::string text = read_text_file(p, kWholeReadBound);
  if (vq::trim(text).empty()) return std::nullopt;
  try {
    return nlohmann::json(vq::json::from_text<std::vector<nlohmann::json>>(text));
  } catch (const vq::json::Error& e) {
    fail_at("failed to parse", p, e.what());  // the reader's own words and position
  }
}

void write_proposals_file(const Path& p, const nlohmann::json& list) {
  const Path parent = p.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) fail_at("failed to create", parent, os_error_text(ec));
  Path tmp = p;
  tmp.replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << list.dump(2);
    out.flush();
    if (!out) fail_at("failed to write", tmp, os_error_text(errno));
  }
  fs::rename(tmp, p, ec);
  if (ec) fail_at("failed to replace", p, os_error_text(ec));
}

void append_new_proposals(nlohmann::json& list, const nlohmann::json& more) {
  for (const auto& item : more) {
    bool seen = false;
    for (const auto& existing : list) seen = seen || existing == item;
    if (!seen) list.push_back(item);
  }
}

void merge_capability_proposals(const Path& d) {
  const Path legacy = d / "capability_proposals.json";
  if (left_as_link(legacy)) return;  // kept aside as a link at the final clean-up
  auto more = read_proposals_file(legacy);
  if (!more) return;
  const Path current = d / "core" / "capability_proposals.json";
  nlohmann::json list = read_proposals_file(current).value_or(nlohmann::json::array());
  append_new_proposals(list, *more);
  write_proposals_file(current, list);
  std::error_code ec;
  fs::remove(legacy, ec);
  if (ec) throw Error(os_error_text(ec));
}

void split_legacy_settings(const Path& d) {
  const Path legacy = d / "settings.json";
  if (!is_file(legacy)) return;
  const nlohmann::json settings = read_json_file(legacy).value_or(nlohmann::json::object());
  nlohmann::json models = nlohmann::json::object();
  models["categories"] = settings.is_object() && settings.contains("categories") ? settings["categories"]
                                                                                  : nlohmann::json::object();
  write_json_file_atomically(d / "core" / "models.json", models);
  nlohmann::json packages = nlohmann::json::object();
  if (settings.is_object()) {
    auto versions = settings.find("extensionVersions");
    if (versions != settings.end() && versions->is_object()) {
      for (const auto& [_, inner] : versions->items()) {
        if (!inner.is_object()) continue;
        for (const auto& [id, version] : inner.items())
          if (version.is_string()) packages[id] = version;
      }
    }
  }
  write_json_file_atomically(d / "plugin" / "plugin.json", nlohmann::json{{"packages", packages}});
}

void copy_tool_limits(const Path& d) {
  const Path legacy = d / "tool_limits.json";
  if (!is_file(legacy)) return;
  const auto value = read_json_file(legacy);
  if (value) write_json_file_atomically(d / "core" / "tools.json", *value);
}

void move_top_level_settings(const Path& d) {
  move_root_file_if_absent(d, "user_preferences.json", d / "core" / "user.json");
  move_root_file_if_absent(d, "vault_sync.json", d / "core" / "vault_sync.json");
  move_root_file_if_absent(d, "notifications.json", d / "core" / "notifications.json");
  move_root_file_if_absent(d, "chat_queues.json", d / "core" / "chat_queues.json");
}

void move_top_level_logs(const Path& d) {
  std::error_code ec;
  fs::directory_iterator probe(d, ec);
  if (ec) return;
  for (const auto& e : list_dir_entries(d)) {
    if (!is_file(e.path) || Path(e.name).extension() != ".log") continue;
    const Path target = d / "logs" / e.name;
    if (entry_exists(target)) continue;
    move_file(e.path, target);
  }
}

}  // namespace vq::migration::v2
