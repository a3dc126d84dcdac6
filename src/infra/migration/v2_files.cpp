// The file-layout pass of the layout migration: files of an intermediate layout into their
// current places (team project files, exts/extdatas, plugin proposals and registry, the daemon
// executable, browser folders, the analytics database, performance history) and removal of files
// the current layout no longer uses.
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/error.hpp"
#include "common/fs/json_file.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "infra/migration/helpers.hpp"
#include "infra/migration/v2_steps.hpp"

namespace vq::migration::v2 {

namespace fs = std::filesystem;

namespace {

void remove_or_fail(const Path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) fail_at("failed to remove", p, os_error_text(ec));
}

void remove_quietly(const Path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Removes a file; anything else (an empty folder included) stays, and a failure is ignored.
void unlink_quietly(const Path& p) { ::unlink(p.c_str()); }

bool merge_package_root(const Path& legacy, const Path& target_root) {
  if (!is_dir(legacy)) return false;
  std::error_code ec;
  fs::create_directories(target_root, ec);
  if (ec) fail_at("failed to create", target_root, os_error_text(ec));
  fs::directory_iterator probe(legacy, ec);
  if (ec) fail_at("failed to read", legacy, os_error_text(ec));
  bool changed = false;
  for (const auto& e : list_dir_entries(legacy)) {
    if (is_dir(e.path) && e.name.starts_with("@")) {
      if (e.name.find('.') != std::string::npos) {
        changed = merge_dir_into(e.path, target_root / e.name) || changed;
        continue;
      }
      fs::directory_iterator scope_probe(e.path, ec);
      if (ec) fail_at("failed to read", e.path, os_error_text(ec));
      for (const auto& s : list_dir_entries(e.path))
        if (is_dir(s.path)) changed = merge_dir_into(s.path, target_root / (e.name + "." + s.name)) || changed;
      remove_dir_if_empty(e.path);
    } else if (is_file(e.path)) {
      changed = merge_file_newer_wins(e.path, target_root / e.name) || changed;
    }
  }
  remove_dir_if_empty(legacy);
  return changed;
}

bool merge_plugin_proposals(const Path& d) {
  const Path file = d / "plugin" / "datas" / "@velquine.core" / "capability_proposals.json";
  if (!is_file(file)) return false;
  std::optional<nlohmann::json> list;
  try {
    list = read_proposals_file(file);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "v2_layout|skip_invalid_capability_proposals", {{"path", display(file)}, {"error", e.what()}});
    return false;
  }
  if (!list) {
    remove_quietly(file);
    return true;
  }
  const Path current = d / "core" / "capability_proposals.json";
  nlohmann::json merged;
  try {
    merged = read_proposals_file(current).value_or(nlohmann::json::array());
  } catch (const std::exception&) {
    merged = nlohmann::json::array();
  }
  append_new_proposals(merged, *list);
  write_proposals_file(current, merged);
  remove_or_fail(file);
  return true;
}

bool merge_plugin_registry(const Path& d) {
  const Path registry_path = d / "core" / "extensions.json";
  if (!is_file(registry_path)) return false;
  std::optional<nlohmann::json> registry;
  try {
    registry = read_json_file(registry_path);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "v2_layout|skip_invalid_plugin_registry", {{"path", display(registry_path)}, {"error", e.what()}});
    return false;
  }
  const Path plugin_path = d / "plugin" / "plugin.json";
  std::optional<nlohmann::json> plugin;
  try {
    plugin = read_json_file(plugin_path);
  } catch (const std::exception&) {
  }
  const bool plugin_unusable = plugin && !plugin->is_object();
  if (!registry || !registry->is_object() || plugin_unusable || (!plugin && entry_exists(plugin_path))) {
    // Content that does not fit: kept aside instead of being merged or lost.
    set_aside(d, registry_path, Path("core") / "extensions.json");
    return true;
  }
  nlohmann::json doc = plugin.value_or(nlohmann::json::object());
  for (const auto& [key, value] : registry->items()) {
    if (key == "packages") {
      if (!doc.contains("packages") || !doc["packages"].is_object()) doc["packages"] = nlohmann::json::object();
      if (value.is_object())
        for (const auto& [id, entry] : value.items())
          if (!doc["packages"].contains(id)) doc["packages"][id] = entry;
    } else if (!doc.contains(key)) {
      doc[key] = value;
    }
  }
  write_json_file_atomically(plugin_path, doc);
  remove_or_fail(registry_path);
  return true;
}

}  // namespace

bool file_layout_pass(const Path& d) {
  bool changed = false;
  // 1. Team files.
  for (const auto& team : list_dir_entries(d / "teams")) {
    if (!is_dir(team.path) || !is_file(team.path / "project.json")) continue;
    if (entry_exists(team.path / "team.json")) continue;
    move_file(team.path / "project.json", team.path / "team.json");
    changed = true;
  }
  // 2-3. Package and data folders.
  changed = merge_package_root(d / "exts", d / "plugin" / "files") || changed;
  changed = merge_package_root(d / "extdatas", d / "plugin" / "datas") || changed;
  // 4-5. The core plugin's proposals and the plugin registry.
  changed = merge_plugin_proposals(d) || changed;
  changed = merge_plugin_registry(d) || changed;
  // 6-7. The daemon executable and its backups.
  const Path runtime_exe = d / "runtime" / "velquined";
  if (is_file(runtime_exe)) {
    const Path bin_exe = d / "bin" / "velquined";
    if (!is_file(bin_exe) || is_newer(runtime_exe, bin_exe)) {
      move_file(runtime_exe, bin_exe);
      make_executable(bin_exe);
    } else {
      remove_or_fail(runtime_exe);
    }
    changed = true;
  }
  for (const auto& e : list_dir_entries(d / "runtime"))
    if (e.name.starts_with("velquined.bak-")) {
      unlink_quietly(e.path);
      changed = true;
    }
  // 8. Browser folders.
  changed = merge_dir_into(d / "browser-extensions", d / "browser" / "extensions") || changed;
  changed = merge_dir_into(d / "browser-relay-extension", d / "browser" / "relay-extension") || changed;
  remove_dir_if_empty(d / "browser-extensions");
  remove_dir_if_empty(d / "browser-relay-extension");
  // 9. The analytics database and its companions.
  for (const char* name : {"analytics.db", "analytics.db-wal", "analytics.db-shm"}) {
    const Path old_file = d / "core" / name;
    if (!is_file(old_file)) continue;
    if (entry_exists(d / "cache" / name)) remove_or_fail(old_file);
    else move_file(old_file, d / "cache" / name);
    changed = true;
  }
  // 10. Performance history.
  const Path old_perf = d / "core" / "perf_history.jsonl";
  const Path new_perf = d / "logs" / "perf_history.jsonl";
  if (is_file(old_perf)) {
    if (is_file(new_perf)) {
      // Appended piece by piece: a history of any length never sits in memory whole.
      std::ofstream out(new_perf, std::ios::binary | std::ios::app);
      if (!out) fail_at("failed to open", new_perf, os_error_text(errno));
      std::error_code read_ec;
      const bool read = read_file_blocks(old_perf, read_ec, 1 << 20, [&](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        return static_cast<bool>(out);
      });
      if (!read) fail_at("failed to read", old_perf, os_error_text(read_ec));
      out.flush();
      if (!out) fail_at("failed to append", new_perf, os_error_text(errno));
      remove_or_fail(old_perf);
    } else {
      move_file(old_perf, new_perf);
    }
    changed = true;
  }
  // 11. The old chat list: no current file holds it, so it is kept aside.
  const Path chats = d / "core" / "chats.json";
  if (is_file(chats)) {
    set_aside(d, chats, Path("core") / "chats.json");
    changed = true;
  }
  // 12-13. Empty databases nothing uses.
  if (is_empty_regular_file(d / "core" / "sessions.db") && !entry_exists(d / "core" / "sessions.db-wal")) {
    remove_quietly(d / "core" / "sessions.db");
    remove_quietly(d / "core" / "sessions.db-shm");
    changed = true;
  }
  if (is_empty_regular_file(d / "vorn.db") && !entry_exists(d / "vorn.db-wal")) {
    for (const char* name : {"vorn.db", "vorn.db-wal", "vorn.db-shm"}) remove_quietly(d / name);
    changed = true;
  }
  // 14-15. Leftover temporaries and retired binaries.
  for (const auto& e : list_dir_entries(d / "core"))
    if (e.name.starts_with(".perf_history.") && e.name.ends_with(".tmp")) {
      unlink_quietly(e.path);
      changed = true;
    }
  for (const auto& e : list_dir_entries(d / "bin"))
    if (e.name.starts_with("gloamer")) {
      unlink_quietly(e.path);
      changed = true;
    }
  return changed;
}

}  // namespace vq::migration::v2
