#pragma once
// Where every file of the daemon lives under the data directory, and how that directory is found.
// Builders only compose paths; the few that touch the disk say so. Every key that comes from
// outside (ids, names) must be one plain path segment, otherwise the builder throws
// "[INVALID_ARGUMENT] invalid path segment '<key>'": a key can never leave its folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::layout {

using Path = std::filesystem::path;

// ---- keys ----
// True for one non-empty path segment other than "." and "..", without "/", "\" or NUL.
bool is_plain_segment(std::string_view key) noexcept;
// base/key after checking `key` with is_plain_segment (throws vq::Error otherwise).
Path join_key(const Path& base, std::string_view key);
// Trimmed of Unicode white space: starts with "team_", is not the reserved id and holds none
// of "/", "\", ".." and NUL.
bool is_team_scope_id(std::string_view text) noexcept;
// The one team id that is_team_scope_id refuses although its folder is still a team's.
std::string_view reserved_team_id() noexcept;
// 5 to 80 characters, "att_" then ASCII letters, digits and "_".
bool is_attachment_id(std::string_view text) noexcept;

// ---- resolution ----
// Returns the value of an environment variable, nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// First match: VELQUINE_DATA_DIR, VELQUINE_HOME (each trimmed, made absolute), the parent of
// VELQUINE_PROJECTS_DIR, then HOME/.velquine-sit when VELQUINE_ENV or VELQUINE_MODE is "sit"
// (ASCII case-insensitive) else HOME/.velquine (relative when HOME is unset). Values that are not
// UTF-8 count as unset. `cwd` makes relative values absolute; nullopt keeps them relative.
Path resolve_data_dir(const EnvReader& env, const std::optional<Path>& cwd);
// The same over the process environment and working directory. Never fails.
Path resolve_data_dir();
// "/..." is kept; anything else is joined onto `cwd` (kept as given without one).
Path make_absolute(const Path& p, const std::optional<Path>& cwd);
// Path equality by components: repeated or trailing separators and inner "." do not matter.
bool same_path(const Path& a, const Path& b);
// The text trimmed of white space at both ends, as a path.
Path path_from_trimmed(std::string_view text);

// ---- D/core ----
Path core_dir(const Path& base);
Path core_file_path(const Path& base, std::string_view name);
Path user_profile_path(const Path& base);      // core/user.json
Path account_usage_path(const Path& base);     // core/account_usage.json
Path commit_journal_path(const Path& base);    // core/.tx-journal.json
Path team_tombstones_path(const Path& base);   // core/team_tombstones.json
Path vault_sync_path(const Path& base);        // core/vault_sync.json
Path chat_queues_path(const Path& base);       // core/chat_queues.json

// ---- D/agents ----
Path agents_dir(const Path& base);
Path agent_dir(const Path& base, std::string_view agent_id);
Path agent_json_path(const Path& base, std::string_view agent_id);
Path agent_workspace_dir(const Path& base, std::string_view agent_id);
Path agent_session_db_path(const Path& base, std::string_view agent_id);

// D/workspaces/<key with every byte but ASCII letters, digits, "-" and "_" written "%XX">
// ("default" for an empty key, the workspace of sessions without a project); one folder per
// key, long names shortened with a digest.
Path named_workspace_dir(const Path& base, std::string_view key);

// ---- D/teams ----
Path teams_dir(const Path& base);
Path teams_member_dir(const Path& base, std::string_view team_id);
Path team_json_path(const Path& base, std::string_view team_id);
Path team_db_path(const Path& base, std::string_view team_id);
Path team_knowledge_dir(const Path& base, std::string_view team_id);
Path team_knowledge_file_path(const Path& base, std::string_view team_id, std::string_view name);  // <name>.md
Path team_workspace_dir(const Path& base, std::string_view team_id);
// Creates D/teams/<trimmed id> with missing parents. Throws "[INVALID_ARGUMENT] invalid teamId '<id>'"
// or "failed to create <path>: <error>".
Path ensure_team_dir(const Path& base, std::string_view team_id);
// The team folder when the id is valid and the folder exists as a directory.
std::optional<Path> team_dir_if_exists(const Path& base, std::string_view team_id);
// Paths of the folders under D/teams named by a valid team id, in listing order; empty when unreadable.
std::vector<Path> list_team_ids(const Path& base);

// ---- D/attachments ----
Path attachments_dir(const Path& base);
Path attachment_metadata_path(const Path& base, std::string_view attachment_id);  // .<id>.json
// Removes the metadata file (missing is success). Throws "[INVALID_ARGUMENT] invalid attachment id"
// or "[IO_ERROR] cannot remove attachment metadata: <error>".
void remove_attachment_metadata(const Path& base, std::string_view attachment_id);

// ---- D/browser, D/cache ----
Path browser_dir(const Path& base);
Path browser_sessions_dir(const Path& base);
Path browser_extensions_dir(const Path& base);
Path relay_extension_dir(const Path& base);
Path cache_dir(const Path& base);
Path analytics_db_path(const Path& base);  // cache/analytics.db

// ---- D/plugin ----
Path plugin_dir(const Path& base);
Path plugin_files_dir(const Path& base);
Path plugin_file_path(const Path& base, std::string_view extension_id);
Path datas_dir(const Path& base);
// Moves old two-level scoped extension folders (plugin/files/@scope/name holding manifest.json)
// to plugin/files/@scope.name when that does not exist, and drops emptied scope folders.
// File-system failures are ignored.
void flatten_scoped_extension_dirs(const Path& base);

// ---- folders under an arbitrary base (legacy layouts, migration) ----
Path legacy_agent_memory_dir(const Path& base, std::string_view key);  // memorys/<key>
Path legacy_sessions_dir(const Path& base);                            // sessions
Path legacy_session_dir(const Path& base, std::string_view id);        // sessions/<id>
Path legacy_session_sqlite_path(const Path& base, std::string_view id);  // sessions/<id>/session.sqlite
Path bin_dir(const Path& base);
Path workspaces_dir(const Path& base);
Path logs_dir(const Path& base);
// D/legacy: what the layout migration found in an older layout and no current file holds
// (kept, never deleted, so nothing of the user's data is lost).
Path migration_keep_dir(const Path& base);

}  // namespace vq::layout
