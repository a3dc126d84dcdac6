#pragma once
// File, folder and database helpers shared by the layout migration and the session-database
// consolidation. Moves rename first and fall back to a copy that is completed under a temporary
// name and renamed into place before the source goes, so a crash never leaves a half-written
// target that a later run would take for a finished one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/fs/read_file.hpp"
#include "infra/sqlite/sqlite.hpp"

namespace vq::migration {

using Path = std::filesystem::path;

struct DirEntry {
  std::string name;
  Path path;
};

// Never fails: an unreadable folder gives an empty list.
std::vector<DirEntry> list_dir_entries(const Path& dir);
// Throws vq::Error "failed to create <parent>: <error>" or "failed to move <s> -> <t>: <error>".
void move_file(const Path& source, const Path& target);
void move_dir(const Path& source, const Path& target);
// Moves D/name to target when it is a regular file and nothing is at the target.
void move_root_file_if_absent(const Path& data_dir, std::string_view name, const Path& target);
// The built-in assistant's agent: the first agent (by folder name) whose name holds "助理" or
// "Mivra", else the first agent, else a created "agt_default".
std::string default_agent_id(const Path& agents_dir);
// Newer-wins merge of a folder tree; true when something moved. Throws vq::Error. A link, as
// the source, the target or anywhere inside, is left where it is with a warning, and so is the
// file or folder a link stands in the way of.
bool merge_dir_into(const Path& source, const Path& target);
bool merge_file_newer_wins(const Path& source, const Path& target);
bool is_newer(const Path& a, const Path& b);
void remove_dir_if_empty(const Path& dir);
// Throws std::filesystem::filesystem_error on the first failure. A link is copied as a link;
// anything but a folder, a file or a link (a FIFO, a socket) is a failure.
void copy_dir_recursive(const Path& source, const Path& target);
// A file copied (a link as a link, with its text), replacing the target. Throws
// std::filesystem::filesystem_error.
void copy_entry(const Path& source, const Path& target);
// An absent text sorts first; texts by bytes.
int compare_optional_texts(const std::optional<std::string>& a, const std::optional<std::string>& b);
void make_executable(const Path& p);
bool is_empty_regular_file(const Path& p);
// Entries are judged by what they are themselves (entry_kind): a link to a file or a folder is
// neither, so no step reads, moves or removes what a link leads to, which may lie outside the
// data directory.
bool is_file(const Path& p);
bool is_dir(const Path& p);
bool entry_exists(const Path& p);
// One of the data directory's own folders (`core`, `agents`, `plugin/files`): a link there is
// where the user keeps that part of the data directory, and the daemon works through it at
// run time too, so it counts as the folder it leads to. Nothing under a legacy folder is judged
// this way.
bool is_data_folder(const Path& p);
// True when `p` is a symbolic link. The caller leaves it where it is; the warning
// "v2_layout|link_not_followed" names it and what it leads to.
bool left_as_link(const Path& p);
// A file's bytes, at most `limit` of them; throws vq::Error "failed to read <path>: <error>"
// ("File too large" past the bound).
std::string read_text_file(const Path& p, std::size_t limit);
// A JSON document, none when the file is missing, unreadable (over 64 MiB included) or not JSON.
std::optional<nlohmann::json> read_json_quietly(const Path& p);
// Moves an entry into the keep folder (D/legacy/<relative>, ".1", ".2", ... appended when taken),
// for content that no current file holds. Throws vq::Error as move_file.
void set_aside(const Path& data_dir, const Path& entry, const Path& relative);
// A safe path component: not empty, not ".", without "/", "\", NUL or ".." anywhere. Every id
// read from a legacy file passes this before it names a folder; one that does not is skipped.
bool is_safe_component(std::string_view name);
// The display form of a path in messages.
std::string display(const Path& p);

// The browser relay extension's manifest; a failure is logged and does not stop the caller.
void write_relay_manifest_quietly(const Path& data_dir);
// "<what> <path>: <error>" as a vq::Error.
[[noreturn]] void fail_at(std::string_view what, const Path& p, std::string_view error);

// SQLite
sqlite::Connection open_sqlite_with_flags(const Path& p, sqlite::OpenFlags flags);
sqlite::Connection open_sqlite_read_write(const Path& p);
// open_sqlite_read_write, failing with "<what> <path>: <error>".
sqlite::Connection open_sqlite_or_fail(const Path& p, std::string_view what);
std::vector<std::string> table_columns(sqlite::Connection& conn, std::string_view table);
// Copies the rows of `table` whose `filter_column` equals `value`, over the columns both tables
// have; returns the rows written. Throws vq::Error "failed to read <table>: ..." or
// "failed to write <table>: ...".
std::uint64_t copy_table_rows(sqlite::Connection& source, sqlite::Connection& target, std::string_view table,
                              std::string_view filter_column, std::string_view value);
bool migration_table_exists(sqlite::Connection& conn, std::string_view table);
// Message count of a session; 0 when the count fails.
std::int64_t count_session_messages(sqlite::Connection& conn, std::string_view session_id);

}  // namespace vq::migration
