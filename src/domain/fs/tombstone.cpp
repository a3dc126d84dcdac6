#include "domain/fs/tombstone.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "domain/team/text.hpp"

namespace vq {
namespace fs = std::filesystem;

namespace {

using IdSet = std::set<std::string>;

fs::path tombstones_path(const fs::path& data_dir) {
  return data_dir / "core" / "team_tombstones.json";
}

bool valid_team_id(std::string_view raw) {
  const std::string_view id = team::trim_ws(raw);
  return id.starts_with("team_") && id != "team_9e81e7b963c71363e2fb3eefcfecfc0e" &&
         id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

struct Cache {
  std::shared_mutex lock;
  std::map<fs::path, IdSet> entries;
};
Cache& cache() {
  static Cache c;
  return c;
}
std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

void insert_list(const nlohmann::json& list, IdSet& out) {
  if (!list.is_array()) throw Error("invalid type: expected a sequence of team ids");
  for (const auto& el : list) {
    if (!el.is_string()) throw Error("invalid type: expected a team id string");
    out.insert(std::string(team::trim_ws(el.get_ref<const std::string&>())));
  }
}

// Parses {"deletedTeamIds": [...]} (other keys ignored, the key itself at most once)
// or the record's array form [[...]].
IdSet parse_tombstones(const std::string& text) {
  int seen = 0;
  const auto on_event = [&seen](int depth, nlohmann::json::parse_event_t event,
                                nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "deletedTeamIds" &&
        ++seen > 1) {
      throw Error("duplicate field `deletedTeamIds`");
    }
    return true;
  };
  const nlohmann::json doc = nlohmann::json::parse(text, on_event);
  IdSet out;
  if (doc.is_object()) {
    if (const auto it = doc.find("deletedTeamIds"); it != doc.end()) insert_list(*it, out);
  } else if (doc.is_array()) {
    if (doc.size() > 1) throw Error("invalid length " + std::to_string(doc.size()) + ", expected 1");
    if (doc.size() == 1) insert_list(doc[0], out);
  } else {
    throw Error("invalid type: expected an object with deletedTeamIds");
  }
  return out;
}

// Reads the whole file; 0 or the errno of the failure.
int read_all(const fs::path& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  return err;
}

// The set held by the file, or the text of why it could not be loaded.
struct Loaded {
  IdSet ids;
  std::optional<std::string> error;
};

Loaded read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (!ec) return {};
    return {{}, "failed to read " + path.string() + ": " + ec.message()};
  }
  std::string text;
  if (const int err = read_all(path, text)) {
    return {{}, "failed to read " + path.string() + ": " + std::strerror(err)};
  }
  if (team::trim_ws(text).empty()) return {};
  try {
    return {parse_tombstones(text), std::nullopt};
  } catch (const std::exception& e) {
    return {{}, "failed to parse " + path.string() + ": " + e.what()};
  }
}

void write_file(const fs::path& path, const IdSet& ids) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error("failed to create " + path.string() + ": " + ec.message());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back(id);
  const std::string text = nlohmann::json{{"deletedTeamIds", std::move(list)}}.dump(2);
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      throw Error("failed to write " + path.string() + ": " + std::strerror(errno));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw Error("failed to replace " + path.string() + ": " + ec.message());
  }
}

}  // namespace

IdSet load_team_tombstones(const fs::path& data_dir) {
  const fs::path path = tombstones_path(data_dir);
  Loaded loaded = read_file(path);
  if (loaded.error) {
    std::cerr << "failed to load team tombstones, degrading to empty set path=" << path.string()
              << " error=" << *loaded.error << '\n';
    return {};
  }
  return std::move(loaded.ids);
}

bool is_team_deleted(const fs::path& data_dir, std::string_view raw_id) noexcept {
  try {
    if (!valid_team_id(raw_id)) return false;
    const std::string id(team::trim_ws(raw_id));
    const fs::path path = tombstones_path(data_dir);
    auto& c = cache();
    {
      std::shared_lock lock(c.lock);
      if (const auto it = c.entries.find(path); it != c.entries.end()) return it->second.contains(id);
    }
    IdSet ids = load_team_tombstones(data_dir);
    const bool deleted = ids.contains(id);
    std::unique_lock lock(c.lock);
    c.entries.emplace(path, std::move(ids));  // keeps an entry stored meanwhile
    return deleted;
  } catch (...) {
    return false;
  }
}

void mark_team_deleted(const fs::path& data_dir, std::string_view raw_id) {
  if (!valid_team_id(raw_id)) {
    throw Error("[INVALID_ARGUMENT] invalid team id '" + std::string(raw_id) + "'");
  }
  const fs::path path = tombstones_path(data_dir);
  std::lock_guard writer(writer_mutex());
  Loaded loaded = read_file(path);
  if (loaded.error) {
    // Rewriting from an empty set would silently bring every recorded team back.
    throw Error("[INTERNAL] team tombstones file is corrupt; refusing to overwrite it: " +
                *loaded.error);
  }
  loaded.ids.insert(std::string(team::trim_ws(raw_id)));
  write_file(path, loaded.ids);
  auto& c = cache();
  std::unique_lock lock(c.lock);
  c.entries[path] = std::move(loaded.ids);
}

}  // namespace vq
