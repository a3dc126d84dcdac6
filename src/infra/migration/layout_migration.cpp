#include "infra/migration/layout_migration.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "domain/fs/layout.hpp"
#include "infra/migration/consolidate.hpp"
#include "infra/migration/copy_migrations.hpp"
#include "infra/migration/helpers.hpp"
#include "infra/migration/v2_steps.hpp"

namespace vq::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 31> kLegacyRootEntries{
    "spaces.json",        "space",         "space_settings.json",       "space_memory.db",
    "space_memory.db-wal", "space_memory.db-shm", "devices.json",       "device",
    "projects.json",      "project",       "projects",                  "providers.json.migrated",
    "notifications.json", "project_todos.json", "vault_sync.json",      "chat_queues.json",
    ".velquine-data-migration-v1.json", "velquine.db", "velquine.db-wal", "velquine.db-shm",
    "session_drafts.json", "extensions",   "extension_configs",         "vu-robots.json",
    "capability_proposals.json", "settings.json", "tool_limits.json",   "user_preferences.json",
    "vorn.db",            "vorn.db-wal",   "vorn.db-shm"};

constexpr std::array<std::string_view, 16> kSkeleton{
    "agents", "teams",   "workspaces",         "attachments",       "tasks",   "plugin/files", "plugin/datas", "bin",
    "browser/sessions", "browser/extensions", "browser/relay-extension", "runtime", "temp", "core", "cache", "logs"};

constexpr std::array<std::string_view, 6> kLegacyTeamFiles{
    "project.json", "channels.json", "channel_messages", "team_sessions.json", "active_sessions.json", "proposals.json"};

// The data-root copy's own records (its marker and the primary database with its companions).
bool is_data_root_record(std::string_view name) {
  return name == kDataMigrationMarker || name == "velquine.db" || name == "velquine.db-wal" || name == "velquine.db-shm";
}

bool any_entry_starting(const fs::path& dir, std::string_view prefix, std::string_view suffix = {}) {
  for (const auto& e : list_dir_entries(dir))
    if (e.name.starts_with(prefix) && e.name.ends_with(suffix)) return true;
  return false;
}

void create_dir_or_fail(const fs::path& p, std::string_view what) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw Error(std::string(what) + os_error_text(ec));
}

// The final clean-up: every legacy entry still at the top of the data directory is taken away.
// What the steps carried over in full is removed; anything else is kept under D/legacy, since no
// current file holds it.
void clean_up_root(const fs::path& d, const LayoutMigrationOptions& options) {
  for (std::string_view name : kLegacyRootEntries) {
    if (options.keep_data_root_records && is_data_root_record(name)) continue;
    const fs::path p = d / std::string(name);
    if (!entry_exists(p)) continue;
    std::error_code ec;
    // A link is kept aside as a link, its text unchanged, and what it leads to is left alone.
    if (left_as_link(p)) {
      try {
        set_aside(d, p, std::string(name));
      } catch (const std::exception& e) {
        log::warn(v2::kLogTarget, "v2_layout|legacy_entry_kept", {{"path", display(p)}, {"error", e.what()}});
      }
      continue;
    }
    const bool carried = name == "tool_limits.json" && is_file(d / "core" / "tools.json");
    const bool empty_dir = is_dir(p) && fs::is_empty(p, ec) && !ec;
    if (carried || empty_dir || is_empty_regular_file(p)) {
      fs::remove(p, ec);
      continue;
    }
    try {
      set_aside(d, p, std::string(name));
    } catch (const std::exception& e) {
      log::warn(v2::kLogTarget, "v2_layout|legacy_entry_kept", {{"path", display(p)}, {"error", e.what()}});
    }
  }
}

}  // namespace

bool layout_is_current(const fs::path& d, LayoutMigrationOptions options) {
  for (const char* dir : {"core", "plugin/files", "plugin/datas"})
    if (!is_data_folder(d / dir)) return false;
  for (std::string_view name : kLegacyRootEntries) {
    if (options.keep_data_root_records && is_data_root_record(name)) continue;
    if (entry_exists(d / std::string(name))) return false;
  }
  if (options.keep_data_root_records && v2::main_database_pending(d)) return false;
  for (const char* name : {"exts", "extdatas", "browser-extensions", "browser-relay-extension"})
    if (entry_exists(d / name)) return false;
  // The analytics log alone still holds writes (a pass that stopped after moving the database).
  for (const char* name : {"core/work.sqlite", "core/extensions.json", "core/analytics.db", "core/analytics.db-wal",
                           "core/perf_history.jsonl", "core/chats.json"})
    if (entry_exists(d / name)) return false;
  if (entry_exists(d / "core/sessions.db") && is_empty_regular_file(d / "core/sessions.db") &&
      !entry_exists(d / "core/sessions.db-wal"))
    return false;
  if (entry_exists(d / "runtime/velquined")) return false;
  if (any_entry_starting(d / "bin", "gloamer")) return false;
  if (any_entry_starting(d / "runtime", "velquined.bak-")) return false;
  if (any_entry_starting(d / "core", ".perf_history.", ".tmp")) return false;
  if (entry_exists(d / "sessions")) return false;
  for (const auto& team : list_dir_entries(d / "teams"))
    for (std::string_view name : kLegacyTeamFiles)
      if (entry_exists(team.path / std::string(name))) return false;
  for (const auto& agent : list_dir_entries(d / "agents"))
    if (is_dir(agent.path / "drafts")) return false;
  return true;
}

LayoutMigrationSummary run_layout_migration(const fs::path& d, LayoutMigrationOptions options) {
  create_dir_or_fail(d, "failed to create data dir: ");
  // A second daemon started on the same directory waits here and then finds the work done; the
  // kernel drops the lock with the process, so a crash leaves nothing behind.
  const int dir_fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    while (::flock(dir_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  struct DirLock {
    int fd;
    ~DirLock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{dir_fd};
  LayoutMigrationSummary summary;
  if (layout_is_current(d, options)) {
    consolidate_session_databases(d, summary.sessions);
    summary.migrated = summary.sessions != 0;
    return summary;
  }
  summary.migrated = true;
  for (std::string_view dir : kSkeleton) {
    const fs::path p = d / std::string(dir);
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) fail_at("failed to create", p, os_error_text(ec));
  }
  v2::move_agent_session_files(d);
  v2::split_main_database(d, summary);
  v2::fold_agent_tools_and_skills(d);
  v2::move_legacy_extension_packages(d, summary);
  v2::move_legacy_extension_configs(d);
  v2::move_messenger_robots(d);
  v2::merge_capability_proposals(d);
  v2::split_legacy_settings(d);
  v2::copy_tool_limits(d);
  v2::move_top_level_settings(d);
  v2::move_top_level_logs(d);
  v2::file_layout_pass(d);
  write_relay_manifest_quietly(d);
  consolidate_session_databases(d, summary.sessions);
  v2::move_agent_memories(d, summary);
  auto teams = layout::list_team_ids(d);
  std::sort(teams.begin(), teams.end());
  for (const auto& team : teams) {
    const std::string team_id = team.filename().string();
    if (left_as_link(team)) continue;
    try {
      v2::migrate_team(d, team, team_id);
    } catch (const std::exception& e) {
      log::warn(v2::kLogTarget, "v2_teams|team_migration_skipped", {{"team_id", team_id}, {"error", e.what()}});
    }
  }
  v2::import_agent_drafts(d);
  v2::remove_empty_session_folders(d);
  clean_up_root(d, options);
  return summary;
}

}  // namespace vq::migration
