#include "infra/migration/helpers.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/entry_kind.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "common/util/ids.hpp"
#include "domain/fs/layout.hpp"
#include "infra/browser_relay/relay_extension_manifest.hpp"

namespace vq::migration {

namespace fs = std::filesystem;

namespace {

// A sibling name that no finished target ever has; a crash leaves it behind and the next
// run writes it afresh.
Path temporary_beside(const Path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".migrating-" + short_hex(8));
}

void create_parent(const Path& target) {
  const Path parent = target.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) fail_at("failed to create", parent, os_error_text(ec));
}

[[noreturn]] void fail_move(const Path& s, const Path& t, const std::string& error) {
  throw Error("failed to move " + display(s) + " -> " + display(t) + ": " + error);
}

std::optional<std::pair<std::int64_t, long>> mtime(const Path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::int64_t, long>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

bool is_safe_component(std::string_view name) {
  return !name.empty() && name != "." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string display(const Path& p) { return utf8_lossy(p.string()); }

void write_relay_manifest_quietly(const Path& data_dir) {
  try {
    relay::write_relay_extension_manifest(data_dir);
  } catch (const std::exception& e) {
    log::warn("velquined_infra::fs::layout_migration", "failed to write the relay extension manifest",
              {{"error", e.what()}});
  }
}

void fail_at(std::string_view what, const Path& p, std::string_view error) {
  throw Error(std::string(what) + " " + display(p) + ": " + std::string(error));
}

std::vector<DirEntry> list_dir_entries(const Path& dir) {
  std::vector<DirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back({it->path().filename().string(), it->path()});
  }
  return out;
}

bool is_file(const Path& p) { return entry_kind(p) == EntryKind::regular; }
bool is_dir(const Path& p) { return entry_kind(p) == EntryKind::directory; }
bool entry_exists(const Path& p) { return entry_kind(p) != EntryKind::missing; }

bool is_data_folder(const Path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool left_as_link(const Path& p) {
  if (entry_kind(p) != EntryKind::link) return false;
  std::error_code ec;
  const Path target = fs::read_symlink(p, ec);
  log::warn("velquined_infra::fs::layout_migration", "v2_layout|link_not_followed",
            {{"path", display(p)}, {"target", display(target)}});
  return true;
}

void copy_entry(const Path& source, const Path& target) {
  std::error_code ec;
  const EntryKind kind = entry_kind(source);
  if (kind == EntryKind::link) {
    const Path text = fs::read_symlink(source, ec);
    if (!ec) fs::remove(target, ec);
    if (!ec) fs::create_symlink(text, target, ec);
    if (ec) throw fs::filesystem_error("copy", source, target, ec);
    return;
  }
  // A FIFO would hold the copy for good; a missing source fails below with the system's error.
  if (kind == EntryKind::other || kind == EntryKind::directory)
    throw fs::filesystem_error("copy", source, target, std::make_error_code(std::errc::not_supported));
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

void move_file(const Path& source, const Path& target) {
  create_parent(target);
  std::error_code ec;
  fs::rename(source, target, ec);
  if (!ec) return;
  const Path tmp = temporary_beside(target);
  try {
    copy_entry(source, tmp);
  } catch (const fs::filesystem_error& e) {
    ec = e.code();
  }
  if (!ec) fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    fail_move(source, target, os_error_text(ec));
  }
  fs::remove(source, ec);
  if (ec) fail_move(source, target, os_error_text(ec));
}

void move_dir(const Path& source, const Path& target) {
  if (entry_kind(source) == EntryKind::link) return move_file(source, target);  // the link itself
  create_parent(target);
  std::error_code ec;
  fs::rename(source, target, ec);
  if (!ec) return;
  const Path tmp = temporary_beside(target);
  try {
    copy_dir_recursive(source, tmp);
  } catch (const fs::filesystem_error& e) {
    std::error_code ignore;
    fs::remove_all(tmp, ignore);
    fail_move(source, target, os_error_text(e.code()));
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove_all(tmp, ignore);
    fail_move(source, target, os_error_text(ec));
  }
  fs::remove_all(source, ec);
  if (ec) fail_move(source, target, os_error_text(ec));
}

void move_root_file_if_absent(const Path& data_dir, std::string_view name, const Path& target) {
  const Path source = data_dir / std::string(name);
  if (!is_file(source) || entry_exists(target)) return;
  move_file(source, target);
}

std::string default_agent_id(const Path& agents_dir) {
  std::vector<DirEntry> kept;
  for (auto& e : list_dir_entries(agents_dir)) {
    if (is_dir(e.path) && e.name.starts_with("agt_") && is_file(e.path / "agent.json"))
      kept.push_back(std::move(e));
  }
  std::sort(kept.begin(), kept.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const auto& e : kept) {
    const auto doc = read_json_quietly(e.path / "agent.json");
    if (!doc || !doc->is_object()) continue;
    auto name = doc->find("name");
    if (name == doc->end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (text.find("助理") != std::string::npos || text.find("Mivra") != std::string::npos) return e.name;
  }
  if (!kept.empty()) return kept.front().name;
  std::error_code ec;
  fs::create_directories(agents_dir / "agt_default", ec);
  return "agt_default";
}

bool is_newer(const Path& a, const Path& b) {
  auto ta = mtime(a), tb = mtime(b);
  return ta && tb && *ta > *tb;
}

bool merge_file_newer_wins(const Path& source, const Path& target) {
  if (left_as_link(source) || !is_file(source) || left_as_link(target)) return false;
  if (!entry_exists(target) || is_newer(source, target)) {
    move_file(source, target);
    return true;
  }
  std::error_code ec;
  fs::remove(source, ec);
  if (ec) fail_at("failed to remove", source, os_error_text(ec));
  return false;
}

bool merge_dir_into(const Path& source, const Path& target) {
  if (left_as_link(source) || !is_dir(source) || left_as_link(target)) return false;
  if (entry_exists(target) && !is_dir(target))
    throw Error("cannot merge " + display(source) + " into " + display(target) + ": target is not a directory");
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) fail_at("failed to create", target, os_error_text(ec));
  fs::directory_iterator probe(source, ec);
  if (ec) fail_at("failed to read", source, os_error_text(ec));
  bool changed = false;
  for (const auto& e : list_dir_entries(source)) {
    const Path child = target / e.name;
    changed = (entry_kind(e.path) == EntryKind::directory ? merge_dir_into(e.path, child)
                                                           : merge_file_newer_wins(e.path, child)) ||
              changed;
  }
  remove_dir_if_empty(source);
  return changed;
}

void remove_dir_if_empty(const Path& dir) {
  std::error_code ec;
  if (is_dir(dir) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

void copy_dir_recursive(const Path& source, const Path& target) {
  fs::create_directories(target);
  for (const auto& e : fs::directory_iterator(source)) {
    const Path to = target / e.path().filename();
    if (entry_kind(e.path()) == EntryKind::directory) {
      copy_dir_recursive(e.path(), to);
    } else {
      copy_entry(e.path(), to);
    }
  }
}

int compare_optional_texts(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  const int c = a->compare(*b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void make_executable(const Path& p) {
  std::error_code ec;
  if (is_file(p)) fs::permissions(p, static_cast<fs::perms>(0755), ec);
}

bool is_empty_regular_file(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

std::string read_text_file(const Path& p, std::size_t limit) {
  std::error_code ec;
  auto text = read_file(p, ec, limit, Links::follow);
  if (!text) fail_at("failed to read", p, os_error_text(ec));
  return std::move(*text);
}

std::optional<nlohmann::json> read_json_quietly(const Path& p) {
  std::error_code ec;
  auto text = read_file(p, ec, kWholeReadBound, Links::follow);
  if (!text) return std::nullopt;
  auto doc = vq::json::parse_value_or_discarded(*text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

void set_aside(const Path& data_dir, const Path& entry, const Path& relative) {
  const Path base = layout::migration_keep_dir(data_dir) / relative;
  Path target = base;
  for (int n = 1; entry_exists(target); ++n) target = base.string() + "." + std::to_string(n);
  if (is_dir(entry)) move_dir(entry, target);
  else move_file(entry, target);
}

// ---- SQLite ----

sqlite::Connection open_sqlite_with_flags(const Path& p, sqlite::OpenFlags flags) {
  return sqlite::Connection::open(p.string(), flags);
}

sqlite::Connection open_sqlite_read_write(const Path& p) {
  auto conn = open_sqlite_with_flags(p, sqlite::OpenFlags{.read_only = false, .create = true, .uri = true});
  conn.set_busy_timeout(5000);
  return conn;
}

sqlite::Connection open_sqlite_or_fail(const Path& p, std::string_view what) {
  try {
    return open_sqlite_read_write(p);
  } catch (const std::exception& e) {
    fail_at(what, p, e.what());
  }
}

std::vector<std::string> table_columns(sqlite::Connection& conn, std::string_view table) {
  std::vector<std::string> cols;
  auto stmt = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  while (stmt.step()) cols.push_back(stmt.get<std::string>(1));
  std::sort(cols.begin(), cols.end());
  return cols;
}

std::uint64_t copy_table_rows(sqlite::Connection& source, sqlite::Connection& target, std::string_view table,
                              std::string_view filter_column, std::string_view value) {
  const std::string t(table);
  const std::vector<std::string> a = table_columns(source, table);
  const std::vector<std::string> b = table_columns(target, table);
  std::vector<std::string> cols;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(cols));
  if (cols.empty()) return 0;
  std::string list, marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    list += (i ? ", " : "") + cols[i];
    marks += i ? ", ?" : "?";
  }
  sqlite::Statement select, insert;
  try {
    select = source.prepare("SELECT " + list + " FROM " + t + " WHERE " + std::string(filter_column) + " = ?");
    select.bind(1, value);
  } catch (const std::exception& e) {
    throw Error("failed to read " + t + ": " + e.what());
  }
  try {
    insert = target.prepare("INSERT OR REPLACE INTO " + t + " (" + list + ") VALUES (" + marks + ")");
  } catch (const std::exception& e) {
    throw Error("failed to write " + t + ": " + e.what());
  }
  std::uint64_t written = 0;
  for (;;) {
    const int rc = sqlite3_step(select.handle());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw Error("failed to read " + t + ": " + sqlite3_errmsg(source.handle()));
    sqlite3_reset(insert.handle());
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      sqlite3_value* v = sqlite3_column_value(select.handle(), i);
      sqlite3_bind_value(insert.handle(), i + 1, v);
    }
    const int wrc = sqlite3_step(insert.handle());
    if (wrc != SQLITE_DONE) throw Error("failed to write " + t + ": " + sqlite3_errmsg(target.handle()));
    ++written;
  }
  return written;
}

bool migration_table_exists(sqlite::Connection& conn, std::string_view table) {
  try {
    return conn.query_value<std::int64_t>(
               "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)", table) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::int64_t count_session_messages(sqlite::Connection& conn, std::string_view session_id) {
  try {
    return conn.query_value<std::int64_t>("SELECT count(*) FROM messages WHERE session_id = ?1", session_id);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace vq::migration
