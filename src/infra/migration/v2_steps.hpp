#pragma once
// The steps of the full layout migration, in the files named after their subject
// (v2_agents, v2_extensions, v2_files, v2_teams). Each throws vq::Error to end the migration.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/migration/layout_migration.hpp"
#include "infra/sqlite/sqlite.hpp"

namespace vq::migration::v2 {

using Path = std::filesystem::path;

inline constexpr std::string_view kLogTarget = "velquined_infra::fs::layout_migration";

// Agents, sessions, drafts and memories.
void move_agent_session_files(const Path& d);                                 // step A
void split_main_database(const Path& d, LayoutMigrationSummary& summary);     // step B
void fold_agent_tools_and_skills(const Path& d);                              // step C
void move_agent_memories(const Path& d, LayoutMigrationSummary& summary);     // step D
void import_agent_drafts(const Path& d);                                      // step E
void remove_empty_session_folders(const Path& d);                             // step F
// True when a non-empty velquine.db still holds a session that no agent database has.
bool main_database_pending(const Path& d);

// Legacy extensions, settings and top-level files.
void move_legacy_extension_packages(const Path& d, LayoutMigrationSummary& summary);  // A
void move_legacy_extension_configs(const Path& d);                                   // B
void move_messenger_robots(const Path& d);                                           // C
void merge_capability_proposals(const Path& d);                                      // D
void split_legacy_settings(const Path& d);                                           // E
void copy_tool_limits(const Path& d);                                                // F
void move_top_level_settings(const Path& d);                                         // G
void move_top_level_logs(const Path& d);                                             // H
std::string map_legacy_plugin_id(std::string_view id);

// The file-layout pass.
bool file_layout_pass(const Path& d);

// One team; throws vq::Error for a failure the driver turns into a warning.
bool migrate_team(const Path& d, const Path& team_dir, const std::string& team_id);

// Proposals files: none for a missing or blank file. Throws "failed to read/parse <path>: ...".
std::optional<nlohmann::json> read_proposals_file(const Path& p);
void write_proposals_file(const Path& p, const nlohmann::json& list);
// Appends each proposal not already equal to one in `list`.
void append_new_proposals(nlohmann::json& list, const nlohmann::json& more);

// JSON files: the document, none when missing; throws "failed to read/parse <path>: ..." otherwise.
std::optional<nlohmann::json> read_json_file(const Path& p);

}  // namespace vq::migration::v2

namespace vq::migration::v2 {
// Brings an older session.db up to the columns the session tables have now. Throws vq::Error.
void ensure_legacy_session_columns(sqlite::Connection& conn);
}  // namespace vq::migration::v2
