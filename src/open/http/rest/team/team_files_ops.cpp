#include "open/http/rest/team/team_files_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>

#include "common/fs/walk_budget.hpp"
#include "common/error.hpp"
#include "common/fs/path_within.hpp"
#include "common/fs/reach.hpp"
#include "common/fs/spool_file.hpp"
#include "common/util/ascii.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "open/http/rest/tasks_api.hpp"
#include "open/http/rest/team/team_request.hpp"

namespace vq::http::team_files {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadOnly = "[FORBIDDEN] 项目组旧 workspace 是只读归档";
constexpr std::string_view kEscapes = "[FORBIDDEN] path escapes the workspace";

std::string quote(std::string_view path) { return "'" + std::string(path) + "'"; }
std::string err_text(const std::error_code& ec) { return os_error_text(ec); }

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string lossy(const fs::path& p) {
  std::string s = utf8_lossy(p.native());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::int64_t modified_ms(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  if (ns < 0) return 0;
  return ns / 1'000'000;
}

std::string mime_of(const std::string& name) {
  std::string type(mime_for_extension(file_extension(name)));
  if (const auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  return std::string(trim(type));
}

// The entry of an absolute path below the root; none when it cannot be described.
std::optional<json> build_entry(const FilesRoot& root, const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return std::nullopt;
  if (!path_within(root.path, path)) return std::nullopt;
  const fs::path rel = path.lexically_relative(root.path);
  if (rel.empty() || rel == ".") return std::nullopt;
  const std::string name = utf8_lossy(path.filename().native());
  if (name.empty()) return std::nullopt;
  const std::string rel_text = lossy(rel);
  const auto slash = rel_text.find_last_of('/');
  json entry{{"name", name},
             {"path", rel_text},
             {"parentPath", slash == std::string::npos ? std::string() : rel_text.substr(0, slash)},
             {"modifiedAtUnixMs", modified_ms(path)}};
  if (fs::is_directory(status)) {
    entry["kind"] = "dir";
    entry["sizeBytes"] = 0;
  } else {
    entry["kind"] = "file";
    entry["mimeType"] = mime_of(name);
    const auto size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
    entry["sizeBytes"] = ec ? 0 : size;
  }
  return entry;
}

json require_entry(const FilesRoot& root, const fs::path& path, std::string_view quoted) {
  auto entry = build_entry(root, path);
  if (!entry) throw Error("[UNAVAILABLE] cannot read " + std::string(quoted));
  return std::move(*entry);
}

void require_inside(const FilesRoot& root, const fs::path& canonical) {
  if (!path_within(root.path, canonical)) throw Error(std::string(kEscapes));
}

fs::path canonical_or(const fs::path& p, std::string_view message_prefix) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) throw Error(std::string(message_prefix) + err_text(ec));
  return c;
}

std::vector<std::string> split_names(const std::string& normalized) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= normalized.size() && !normalized.empty()) {
    const auto slash = normalized.find('/', start);
    out.push_back(normalized.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// C1: a path that may not exist yet.
fs::path resolve_creatable(const FilesRoot& root, const std::string& path) {
  fs::path current = root.path;
  const auto names = split_names(path);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path next = current / names[i];
    std::error_code ec;
    if (!fs::exists(fs::status(next, ec))) {
      fs::path out = next;
      for (std::size_t j = i + 1; j < names.size(); ++j) out /= names[j];
      return out;
    }
    const fs::path canonical = canonical_or(next, "[INVALID_ARGUMENT] cannot resolve " + quote(path) + ": ");
    require_inside(root, canonical);
    if (i + 1 < names.size() && !fs::is_directory(canonical, ec))
      throw Error("[INVALID_ARGUMENT] " + quote(path) + " has a non-directory ancestor");
    current = canonical;
  }
  return current;
}

// C2: a folder that must exist.
fs::path resolve_existing_dir(const FilesRoot& root, const std::string& path) {
  if (path.empty()) return root.path;
  std::error_code ec;
  const fs::path canonical = fs::canonical(root.path / path, ec);
  if (ec) throw Error("[NOT_FOUND] " + quote(path) + " not found");
  require_inside(root, canonical);
  if (!fs::is_directory(canonical, ec)) throw Error("[INVALID_ARGUMENT] " + quote(path) + " is not a directory");
  return canonical;
}

// C3: the entry to act on; a link named last is the link itself.
fs::path resolve_target(const FilesRoot& root, const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return resolve_existing_dir(root, parent) / name;
}

// Refuses a move whose result would lie outside the root, before anything moves. The
// destination's folder is inside, so only a link can lead elsewhere; a relative link resolves
// from the folder it lands in, so it is resolved from there.
void require_moved_inside(const FilesRoot& root, const fs::path& source, const fs::path& destination,
                          const std::string& to) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(source, ec))) return;
  fs::path target = fs::read_symlink(source, ec);
  if (ec) throw Error("[UNAVAILABLE] cannot resolve " + quote(to) + ": " + err_text(ec));
  if (target.is_relative()) target = destination.parent_path() / target;
  require_inside(root, canonical_or(target, "[UNAVAILABLE] cannot resolve " + quote(to) + ": "));
}

FilesRoot writable_root(const fs::path& data_dir, const std::string& team_id) {
  if (trim(team_id).empty()) throw Error("[INVALID_ARGUMENT] teamId is required");
  auto root = resolve_files_root(data_dir, team_id);
  if (!root.writable) throw Error(std::string(kReadOnly));
  return root;
}

struct Walk {
  const FilesRoot& root;
  bool skip_special;
  json entries = json::array();
  bool truncated = false;
  std::set<fs::path> walked = {};
  // Entries looked at and time, and the request: a walk past them answers what it found, truncated.
  WalkBudget budget{kRequestWalkEntries, kRequestWalkTime};

  bool add(const fs::path& path) {
    auto entry = build_entry(root, path);
    if (!entry) return true;
    if (entries.size() >= kMaxListedEntries) {
      truncated = true;
      return false;
    }
    entries.push_back(std::move(*entry));
    return true;
  }

  void walk(const fs::path& folder) {
    if (truncated || !walked.insert(folder).second) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Item {
      std::string key;
      fs::path path;
    };
    std::vector<Item> dirs, files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!budget.take()) {
        truncated = true;
        return;
      }
      const fs::path item = it->path();
      const std::string name = utf8_lossy(item.filename().native());
      if (name == ".DS_Store") continue;
      std::error_code st;
      if (it->is_symlink(st)) {
        std::error_code cec;
        const auto target = fs::canonical(item, cec);
        if (cec || !path_within(root.path, target)) continue;
      }
      const auto status = fs::status(item, st);
      if (st) continue;
      if (fs::is_directory(status)) {
        if (skip_special && (name == ".git" || name == "node_modules" || name == "target")) continue;
        dirs.push_back({to_lower(name), item});
      } else {
        files.push_back({to_lower(name), item});
      }
    }
    const auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
    std::stable_sort(dirs.begin(), dirs.end(), by_key);
    std::stable_sort(files.begin(), files.end(), by_key);
    for (const auto& d : dirs) {
      if (truncated || !add(d.path)) return;
      std::error_code cec;
      const auto canonical = fs::canonical(d.path, cec);
      if (!cec && path_within(root.path, canonical)) walk(canonical);
    }
    for (const auto& f : files)
      if (truncated || !add(f.path)) return;
  }
};

// Writes the content beside the target and renames it into place.
void publish_file(const fs::path& target, const SpoolFile& content, const std::string& stored) {
  const fs::path temp = target.parent_path() / (".velquine-upload-" + uuid_v4_simple() + ".partial");
  const auto fail_write = [&](std::string_view what, int err) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw Error("[UNAVAILABLE] cannot " + std::string(what) + " " + quote(stored) + ": " +
                err_text(std::error_code(err, std::generic_category())));
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fail_write("write", errno);
  if (const std::error_code copied = content.copy_to(fd)) {
    ::close(fd);
    fail_write("write", copied.value());
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail_write("write", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail_write("publish", errno);
}

}  // namespace

FilesRoot resolve_files_root(const fs::path& data_dir, const std::string& team_id) {
  const auto team = load_space_team(data_dir, team_id);
  const json& record = team.summary;
  if (const auto asset = record.find("assetFolder");
      asset != record.end() && asset->is_string() && !trim(asset->get_ref<const std::string&>()).empty()) {
    const json trimmed = std::string(trim(asset->get_ref<const std::string&>()));
    const fs::path folder = resolve_asset_folder(&trimmed);
    // A folder that holds the data directory is passed over: through it every file the daemon
    // keeps would be listed, read and written. One inside it is shown read-only.
    if (reachable_folder(folder, data_dir, InsideDataDir::allowed))
      return FilesRoot{folder, !is_inside_data_root(folder, data_dir)};
  }
  std::string lead;
  for (const auto& m : record["members"]) {
    if (!m.is_object() || !m.contains("isLead") || m["isLead"] != true) continue;
    lead = trimmed_string_field(m, "agentId");
    break;
  }
  if (!is_member_agent_id(lead)) throw Error("[FAILED_PRECONDITION] project group has no lead agent workspace");
  const fs::path workspace = layout::agent_workspace_dir(data_dir, lead);
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) throw Error("[INVALID_WORKSPACE] cannot create agent workspace: " + err_text(ec));
  return FilesRoot{canonical_or(workspace, "[INVALID_WORKSPACE] agent workspace is unavailable: "), true};
}

std::string normalize_client_path(std::string_view path) {
  std::string text(trim(path));
  if (text.find('\0') != std::string::npos) throw Error("[INVALID_ARGUMENT] path must not contain NUL");
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with('/')) throw Error("[FORBIDDEN] path must be relative");
  std::string out;
  for (const auto& name : split_names(text)) {
    if (name.empty() || name == ".") continue;
    if (name == "..") throw Error("[FORBIDDEN] path must not contain '..'");
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

json list_files(const fs::path& data_dir, const std::string& team_id, const std::string& subpath) {
  const auto root = resolve_files_root(data_dir, team_id);
  const std::string path = normalize_client_path(subpath);
  const fs::path start = resolve_existing_dir(root, path);
  Walk walk{root, path.empty()};
  walk.walk(start);
  return json{{"entries", std::move(walk.entries)},
              // Unlike entry paths, the root keeps its backslashes: they are part of folder names.
              {"rootPath", utf8_lossy(root.path.native())},
              {"teamId", team_id},
              {"truncated", walk.truncated}};
}

json make_folder(const fs::path& data_dir, const std::string& team_id, const std::string& raw_path) {
  const auto root = writable_root(data_dir, team_id);
  const std::string path = normalize_client_path(raw_path);
  if (path.empty()) throw Error("[INVALID_ARGUMENT] path is required");
  const fs::path target = resolve_creatable(root, path);
  if (exists_no_follow(target)) throw Error("[ALREADY_EXISTS] " + quote(path) + " already exists");
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw Error("[UNAVAILABLE] cannot create " + quote(path) + ": " + err_text(ec));
  const fs::path canonical = canonical_or(target, "[UNAVAILABLE] cannot resolve " + quote(path) + ": ");
  if (!path_within(root.path, canonical)) {
    fs::remove(target, ec);
    throw Error(std::string(kEscapes));
  }
  return require_entry(root, canonical, quote(path));
}

std::optional<std::string> upload_file_name(std::string_view sent) {
  std::string name(sent);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = std::string(trim(name));
  if (name.empty() || name == "." || name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

std::string numbered_name(const std::string& name, unsigned n) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return name + "_" + std::to_string(n);
  return name.substr(0, dot) + "_" + std::to_string(n) + "." + name.substr(dot + 1);
}

json upload_files(const fs::path& data_dir, const std::string& team_id, const std::string& dir_path, bool overwrite,
                  const std::vector<UploadedFile>& files) {
  const auto root = writable_root(data_dir, team_id);
  const std::string path = normalize_client_path(dir_path);
  const fs::path target_dir = resolve_creatable(root, path);
  std::error_code ec;
  if (fs::exists(fs::status(target_dir, ec)) && !fs::is_directory(target_dir, ec))
    throw Error("[CONFLICT] " + quote(path) + " is not a directory");
  fs::create_directories(target_dir, ec);
  if (ec) throw Error("[UNAVAILABLE] cannot create upload directory: " + err_text(ec));
  const fs::path folder = canonical_or(target_dir, "[UNAVAILABLE] cannot resolve upload directory: ");
  require_inside(root, folder);

  json entries = json::array();
  for (const auto& file : files) {
    fs::path target = folder / file.name;
    if (exists_no_follow(target)) {
      if (fs::is_directory(target, ec))
        throw Error("[CONFLICT] a directory named " + quote(file.name) + " already exists");
      if (!overwrite) {
        bool found = false;
        for (unsigned n = 1; n <= 10000 && !found; ++n) {
          const fs::path candidate = folder / numbered_name(file.name, n);
          if (!exists_no_follow(candidate)) {
            target = candidate;
            found = true;
          }
        }
        if (!found) throw Error("[CONFLICT] cannot allocate a unique file name");
      }
    }
    // An existing link would be replaced by the rename, never written through.
    publish_file(target, *file.content, utf8_lossy(target.filename().native()));
    const fs::path canonical = canonical_or(target, "[UNAVAILABLE] cannot resolve " + quote(file.name) + ": ");
    require_inside(root, canonical);
    entries.push_back(require_entry(root, canonical, quote(file.name)));
  }
  return entries;
}

json rename_entry(const fs::path& data_dir, const std::string& team_id, const std::string& from_path,
                  const std::string& new_name, const std::string& to_path) {
  const auto root = writable_root(data_dir, team_id);
  const std::string from = normalize_client_path(from_path);
  if (from.empty()) throw Error("[INVALID_ARGUMENT] fromPath is required");
  const fs::path source = resolve_target(root, from);
  if (!exists_no_follow(source)) throw Error("[NOT_FOUND] " + quote(from) + " not found");
  std::string to;
  if (!trim(to_path).empty()) {
    to = normalize_client_path(to_path);
    if (to.empty()) throw Error("[INVALID_ARGUMENT] newName or toPath is required");
  } else {
    const std::string name(trim(new_name));
    if (name.empty()) throw Error("[INVALID_ARGUMENT] newName is required");
    if (name == "." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
      throw Error("[INVALID_ARGUMENT] invalid name " + quote(new_name));
    const auto slash = from.find_last_of('/');
    to = slash == std::string::npos ? name : from.substr(0, slash) + "/" + name;
  }
  const fs::path destination = resolve_target(root, to);
  if (layout::same_path(source, destination)) return require_entry(root, source, quote(from));
  const bool case_only = layout::same_path(source.parent_path(), destination.parent_path()) &&
                         to_lower(source.filename().native()) == to_lower(destination.filename().native());
  if (!case_only && exists_no_follow(destination)) throw Error("[ALREADY_EXISTS] 同名文件或文件夹已存在");
  require_moved_inside(root, source, destination, to);
  std::error_code ec;
  fs::rename(source, destination, ec);
  if (ec) throw Error("[UNAVAILABLE] cannot rename " + quote(from) + ": " + err_text(ec));
  const fs::path canonical = canonical_or(destination, "[UNAVAILABLE] cannot resolve " + quote(to) + ": ");
  require_inside(root, canonical);
  return require_entry(root, canonical, quote(to));
}

std::string delete_entry(const fs::path& data_dir, const std::string& team_id, const std::string& raw_path) {
  const auto root = writable_root(data_dir, team_id);
  const std::string path = normalize_client_path(raw_path);
  if (path.empty()) throw Error("[INVALID_ARGUMENT] path is required");
  const fs::path target = resolve_target(root, path);
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (!fs::exists(status)) throw Error("[NOT_FOUND] " + quote(path) + " not found");
  if (fs::is_directory(status)) fs::remove_all(target, ec);
  else fs::remove(target, ec);
  if (ec) throw Error("[UNAVAILABLE] cannot delete " + quote(path) + ": " + err_text(ec));
  return path;
}

}  // namespace vq::http::team_files
