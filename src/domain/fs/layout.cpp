#include "common/util/ascii.hpp"
#include "domain/fs/layout.hpp"

#include <cstdlib>

#include "common/error.hpp"
#include "common/util/os_error.hpp"
#include "common/util/digest.hpp"
#include "common/util/unicode.hpp"

namespace vq::layout {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kReservedTeamId = "team_9e81e7b963c71363e2fb3eefcfecfc0e";

// Splits a path into its normal components the way path equality sees them: repeated and
// trailing separators and inner "." do not count.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.push_back(part);
    i = j + 1;
  }
  return out;
}

// The parent folder by components; nullopt for the root alone (or an empty path).
std::optional<Path> parent_of(const Path& p) {
  auto comps = components(p.native());
  if (comps.empty() || (comps.size() == 1 && comps[0] == "/")) return std::nullopt;
  comps.pop_back();
  std::string out;
  for (std::size_t k = 0; k < comps.size(); ++k) {
    if (comps[k] == "/") {
      out += '/';
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += comps[k];
  }
  return Path(out);
}

std::optional<std::string> unicode_env(const EnvReader& env, const char* name) {
  auto v = env(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool is_sit(const std::optional<std::string>& v) { return v && ascii_iequals(*v, "sit"); }

}  // namespace

bool is_plain_segment(std::string_view key) noexcept {
  return !key.empty() && key != "." && key != ".." && key.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Path join_key(const Path& base, std::string_view key) {
  if (!is_plain_segment(key)) fail("INVALID_ARGUMENT", "invalid path segment '" + std::string(key) + "'");
  return base / Path(std::string(key));
}

std::string_view reserved_team_id() noexcept { return kReservedTeamId; }

bool is_team_scope_id(std::string_view text) noexcept {
  const std::string_view id = trim(text);
  return id.substr(0, 5) == "team_" && id != kReservedTeamId && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

bool is_attachment_id(std::string_view text) noexcept {
  if (text.size() < 5 || text.size() > 80 || text.substr(0, 4) != "att_") return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

Path make_absolute(const Path& p, const std::optional<Path>& cwd) {
  if (!p.native().empty() && p.native().front() == '/') return p;
  if (!cwd) return p;
  return *cwd / p;
}

Path resolve_data_dir(const EnvReader& env, const std::optional<Path>& cwd) {
  for (const char* name : {"VELQUINE_DATA_DIR", "VELQUINE_HOME"}) {
    if (auto v = unicode_env(env, name)) {
      const std::string_view t = trim(*v);
      if (!t.empty()) return make_absolute(Path(std::string(t)), cwd);
    }
  }
  if (auto v = unicode_env(env, "VELQUINE_PROJECTS_DIR")) {
    const std::string_view t = trim(*v);
    if (!t.empty()) {
      if (auto parent = parent_of(make_absolute(Path(std::string(t)), cwd))) return *parent;
    }
  }
  const bool sit = is_sit(unicode_env(env, "VELQUINE_ENV")) || is_sit(unicode_env(env, "VELQUINE_MODE"));
  const char* folder = sit ? ".velquine-sit" : ".velquine";
  if (auto home = unicode_env(env, "HOME")) return Path(*home) / folder;
  return Path(folder);
}

Path resolve_data_dir() {
  const EnvReader env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // The working folder is asked for (a system call, on every turn) only when a relative path
  // is given.
  bool relative = false;
  for (const char* name : {"VELQUINE_DATA_DIR", "VELQUINE_HOME", "VELQUINE_PROJECTS_DIR"}) {
    if (auto v = unicode_env(env, name)) {
      const std::string_view t = trim(*v);
      if (!t.empty() && t.front() != '/') relative = true;
    }
  }
  std::optional<Path> cwd;
  if (relative) {
    std::error_code ec;
    Path current = stdfs::current_path(ec);
    if (!ec) cwd = std::move(current);
  }
  return resolve_data_dir(env, cwd);
}

bool same_path(const Path& a, const Path& b) {
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

Path path_from_trimmed(std::string_view text) { return Path(std::string(trim(text))); }

Path core_dir(const Path& base) { return base / "core"; }
Path core_file_path(const Path& base, std::string_view name) { return join_key(core_dir(base), name); }
Path user_profile_path(const Path& base) { return core_dir(base) / "user.json"; }
Path account_usage_path(const Path& base) { return core_dir(base) / "account_usage.json"; }
Path commit_journal_path(const Path& base) { return core_dir(base) / ".tx-journal.json"; }
Path team_tombstones_path(const Path& base) { return core_dir(base) / "team_tombstones.json"; }
Path vault_sync_path(const Path& base) { return core_dir(base) / "vault_sync.json"; }
Path chat_queues_path(const Path& base) { return core_dir(base) / "chat_queues.json"; }

Path agents_dir(const Path& base) { return base / "agents"; }
Path agent_dir(const Path& base, std::string_view agent_id) { return join_key(agents_dir(base), agent_id); }
Path agent_json_path(const Path& base, std::string_view agent_id) { return agent_dir(base, agent_id) / "agent.json"; }
Path agent_workspace_dir(const Path& base, std::string_view agent_id) {
  return agent_dir(base, agent_id) / "workspace";
}
Path agent_session_db_path(const Path& base, std::string_view agent_id) {
  return agent_dir(base, agent_id) / "session.db";
}

Path named_workspace_dir(const Path& base, std::string_view key) {
  // One folder per key: ASCII letters, digits, "-" and "_" stay (so the folders of such keys
  // keep their names), every other byte becomes "%XX". Distinct keys never share a folder
  // ("a/b" and "a_b" once did) and no name is "." or "..". A name too long for the file
  // system keeps its start and ends in "%%" and a digest of the key ("%%" is no escape).
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kMaxName = 200;
  constexpr std::size_t kKeptStart = 120;
  std::string name;
  std::size_t cut = 0;  // the longest whole-token start of at most kKeptStart bytes
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) {
      name += ch;
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
    if (name.size() <= kKeptStart) cut = name.size();
  }
  if (name.empty()) name = "default";
  if (name.size() > kMaxName) name = name.substr(0, cut) + "%%" + sha256_hex(key).substr(0, 32);
  return base / "workspaces" / name;
}

Path teams_dir(const Path& base) { return base / "teams"; }
Path teams_member_dir(const Path& base, std::string_view team_id) { return join_key(teams_dir(base), team_id); }
Path team_json_path(const Path& base, std::string_view team_id) { return teams_member_dir(base, team_id) / "team.json"; }
Path team_db_path(const Path& base, std::string_view team_id) { return teams_member_dir(base, team_id) / "team.db"; }
Path team_knowledge_dir(const Path& base, std::string_view team_id) {
  return teams_member_dir(base, team_id) / "knowledge";
}
Path team_knowledge_file_path(const Path& base, std::string_view team_id, std::string_view name) {
  if (!is_plain_segment(name)) fail("INVALID_ARGUMENT", "invalid path segment '" + std::string(name) + "'");
  return team_knowledge_dir(base, team_id) / (std::string(name) + ".md");
}
Path team_workspace_dir(const Path& base, std::string_view team_id) {
  return teams_member_dir(base, team_id) / "workspace";
}

Path ensure_team_dir(const Path& base, std::string_view team_id) {
  if (!is_team_scope_id(team_id)) fail("INVALID_ARGUMENT", "invalid teamId '" + std::string(team_id) + "'");
  const Path dir = teams_dir(base) / std::string(trim(team_id));
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw Error("failed to create " + dir.string() + ": " + os_error_text(ec));
  return dir;
}

std::optional<Path> team_dir_if_exists(const Path& base, std::string_view team_id) {
  if (!is_team_scope_id(team_id)) return std::nullopt;
  Path dir = teams_dir(base) / std::string(trim(team_id));
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::vector<Path> list_team_ids(const Path& base) {
  std::vector<Path> out;
  std::error_code ec;
  stdfs::directory_iterator it(teams_dir(base), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    const std::string name = it->path().filename().native();
    if (is_valid_utf8(name) && is_team_scope_id(name)) out.push_back(it->path());
  }
  return out;
}

Path attachments_dir(const Path& base) { return base / "attachments"; }
Path attachment_metadata_path(const Path& base, std::string_view attachment_id) {
  if (!is_plain_segment(attachment_id))
    fail("INVALID_ARGUMENT", "invalid path segment '" + std::string(attachment_id) + "'");
  std::string name;
  name.reserve(attachment_id.size() + 6);
  name.append(".").append(attachment_id).append(".json");
  return attachments_dir(base) / name;
}

void remove_attachment_metadata(const Path& base, std::string_view attachment_id) {
  if (!is_attachment_id(attachment_id)) fail("INVALID_ARGUMENT", "invalid attachment id");
  std::error_code ec;
  stdfs::remove(attachment_metadata_path(base, attachment_id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    fail("IO_ERROR", "cannot remove attachment metadata: " + os_error_text(ec));
}

Path browser_dir(const Path& base) { return base / "browser"; }
Path browser_sessions_dir(const Path& base) { return browser_dir(base) / "sessions"; }
Path browser_extensions_dir(const Path& base) { return browser_dir(base) / "extensions"; }
Path relay_extension_dir(const Path& base) { return browser_dir(base) / "relay-extension"; }
Path cache_dir(const Path& base) { return base / "cache"; }
Path analytics_db_path(const Path& base) { return cache_dir(base) / "analytics.db"; }

Path plugin_dir(const Path& base) { return base / "plugin"; }
Path plugin_files_dir(const Path& base) { return plugin_dir(base) / "files"; }
Path plugin_file_path(const Path& base, std::string_view extension_id) {
  return join_key(plugin_files_dir(base), extension_id);
}
Path datas_dir(const Path& base) { return plugin_dir(base) / "datas"; }

void flatten_scoped_extension_dirs(const Path& base) {
  const Path files = plugin_files_dir(base);
  std::error_code ec;
  stdfs::directory_iterator outer(files, ec), end;
  for (; !ec && outer != end; outer.increment(ec)) {
    std::error_code e;
    const std::string scope = outer->path().filename().native();
    // Symbolic links are not followed: only real folders inside the data directory are moved.
    if (scope.empty() || scope.front() != '@' || scope.find('.') != std::string::npos) continue;
    if (!outer->is_directory(e) || e || outer->is_symlink(e)) continue;
    stdfs::directory_iterator inner(outer->path(), e);
    for (; !e && inner != end; inner.increment(e)) {
      std::error_code ie;
      const std::string name = inner->path().filename().native();
      if (!inner->is_directory(ie) || ie || inner->is_symlink(ie) || !is_valid_utf8(name)) continue;
      if (!stdfs::is_regular_file(stdfs::symlink_status(inner->path() / "manifest.json", ie))) continue;
      const Path target = files / (scope + "." + name);
      if (stdfs::exists(stdfs::symlink_status(target, ie))) continue;
      stdfs::rename(inner->path(), target, ie);
    }
    std::error_code re;
    if (stdfs::is_empty(outer->path(), re) && !re) stdfs::remove(outer->path(), re);
  }
}

Path legacy_agent_memory_dir(const Path& base, std::string_view key) { return join_key(base / "memorys", key); }
Path legacy_sessions_dir(const Path& base) { return base / "sessions"; }
Path legacy_session_dir(const Path& base, std::string_view id) { return join_key(legacy_sessions_dir(base), id); }
Path legacy_session_sqlite_path(const Path& base, std::string_view id) {
  return legacy_session_dir(base, id) / "session.sqlite";
}
Path bin_dir(const Path& base) { return base / "bin"; }
Path workspaces_dir(const Path& base) { return base / "workspaces"; }
Path logs_dir(const Path& base) { return base / "logs"; }
Path migration_keep_dir(const Path& base) { return base / "legacy"; }

}  // namespace vq::layout
