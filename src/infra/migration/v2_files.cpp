// The file-layout pass of the layout migration: files of an intermediate layout into their
// current places (team project files, exts/extdatas, plugin proposals and registry, the daemon
// executable, browser folders, the analytics database, performance history) and removal of files
// the current layout no longer uses.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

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

// A link among the package folders (`exts/@me.tool` -> a working copy elsewhere) stays where it
// is with a warning: merging through it would empty the tree it leads to.
bool merge_package_root(const Path& legacy, const Path& target_root) {
  if (left_as_link(legacy) || !is_dir(legacy)) return false;
  std::error_code ec;
  fs::create_directories(target_root, ec);
  if (ec) fail_at("failed to create", target_root, os_error_text(ec));
  fs::directory_iterator probe(legacy, ec);
  if (ec) fail_at("failed to read", legacy, os_error_text(ec));
  bool changed = false;
  for (const auto& e : list_dir_entries(legacy)) {
    if (left_as_link(e.path)) continue;
    if (is_dir(e.path) && e.name.starts_with("@")) {
      if (e.name.find('.') != std::string::npos) {
        changed = merge_dir_into(e.path, target_root / e.name) || changed;
        continue;
      }
      fs::directory_iterator scope_probe(e.path, ec);
      if (ec) fail_at("failed to read", e.path, os_error_text(ec));
      for (const auto& s : list_dir_entries(e.path))
        if (!left_as_link(s.path) && is_dir(s.path)) changed = merge_dir_into(s.path, target_root / (e.name + "." + s.name)) || changed;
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

bool move_analytics_database(const Path& d) {
  const Path core = d / "core";
  const Path cache = d / "cache";
  const bool db_in_core = is_file(core / "analytics.db");
  bool changed = false;
  if (db_in_core && entry_exists(cache / "analytics.db")) {
    for (const char* name : {"analytics.db-wal", "analytics.db-shm", "analytics.db"}) {
      if (!is_file(core / name)) continue;
      remove_or_fail(core / name);
      changed = true;
    }
    return changed;
  }
  for (const char* name : {"analytics.db", "analytics.db-wal", "analytics.db-shm"}) {
    const Path old_file = core / name;
    if (!is_file(old_file)) continue;
    changed = true;
    if (entry_exists(cache / name)) {
      if (!db_in_core) {
        remove_or_fail(old_file);
        continue;
      }
      set_aside(d, cache / name, Path("cache") / name);
    }
    move_file(old_file, cache / name);
  }
  return changed;
}

// Appends the old history to the current one in blocks, never the whole file in memory.
void append_file(const Path& from, const Path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) fail_at("failed to read", from, os_error_text(errno));
  int out = -1;
  const auto close_both = [&] {
    ::close(in);
    if (out >= 0) ::close(out);
  };
  std::vector<char> block(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close_both();
      fail_at("failed to read", from, os_error_text(err));
    }
    if (n == 0) break;
    if (out < 0) out = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
      const int err = errno;
      close_both();
      fail_at("failed to open", to, os_error_text(err));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, block.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        close_both();
        fail_at("failed to append", to, os_error_text(err));
      }
      done += w;
    }
  }
  close_both();
}

bool move_perf_history(const Path& d) {
  const Path old_perf = d / "core" / "perf_history.jsonl";
  const Path new_perf = d / "logs" / "perf_history.jsonl";
  if (!is_file(old_perf)) return false;
  if (is_file(new_perf)) {
    append_file(old_perf, new_perf);
    remove_or_fail(old_perf);
  } else {
    move_file(old_perf, new_perf);
  }
  return true;
}

}  // namespace

bool file_layout_pass(const Path& d) {
  bool changed = false;
  // 1. Team files.
  for (const auto& team : list_dir_entries(d / "teams")) {
    if (left_as_link(team.path) || !is_dir(team.path) || !is_file(team.path / "project.json")) continue;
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
  // 9. The analytics database and its companions, as one: a log belongs to the database it was
  // written beside and would be replayed into any other. When cache/ has a database already, the
  // core one goes with its companions (companions first, so a lone companion a stopped pass
  // left always belongs to a database that moved); otherwise they move, and a companion found in
  // cache/ without its database is kept aside rather than left beside the one that arrives.
  changed = move_analytics_database(d) || changed;
  // 10. Performance history.
  changed = move_perf_history(d) || changed;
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
