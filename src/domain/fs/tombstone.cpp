#include "domain/fs/tombstone.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/json/strict.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/team/file_io.hpp"

namespace vq {
namespace fs = std::filesystem;

namespace {

using IdSet = std::set<std::string>;
constexpr std::string_view kLogTarget = "velquined_domain::fs::tombstone";

struct Cache {
  std::shared_mutex lock;
  std::map<std::string, IdSet, std::less<>> entries;  // by the file path's text
};
Cache& cache() {
  static Cache c;
  return c;
}
// The cache key: the tombstone file's path as text, built without the cost of path joins
// because every check of a queued turn goes through here.
std::string cache_key(const fs::path& data_dir) {
  std::string key = data_dir.native();
  if (!key.empty() && key.back() != '/') key += '/';
  key += "core/team_tombstones.json";
  return key;
}

std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

// The file's record: {"deletedTeamIds": [...]} or its array form [[...]].
struct TeamTombstonesFile {
  std::vector<std::string> deletedTeamIds;
};

}  // namespace
}  // namespace vq

template <>
struct vq::json::Record<vq::TeamTombstonesFile> {
  static constexpr std::string_view name = "TeamTombstonesFile";
  static constexpr auto fields =
      std::tuple{json::def("deletedTeamIds", &vq::TeamTombstonesFile::deletedTeamIds)};
};

namespace vq {
namespace {

IdSet parse_tombstones(std::string_view text) {
  IdSet out;
  for (const auto& id : json::from_text<TeamTombstonesFile>(text).deletedTeamIds) {
    out.insert(std::string(trim(id)));
  }
  return out;
}

// The set held by the file, or the text of why it could not be loaded.
struct Loaded {
  IdSet ids;
  std::optional<std::string> error;
};

Loaded read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return {};
  try {
    const std::string text = team::read_text_file(path, kWholeReadBound);
    if (trim(text).empty()) return {};
    try {
      return {parse_tombstones(text), std::nullopt};
    } catch (const std::exception& e) {
      return {{}, "failed to parse " + path.string() + ": " + e.what()};
    }
  } catch (const Error& e) {
    return {{}, e.what()};
  }
}

void write_file(const fs::path& path, const IdSet& ids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back(id);
  const std::string text = nlohmann::json{{"deletedTeamIds", std::move(list)}}.dump(2);
  // A "team_tombstones.<unique>.json.tmp" beside the target; writers are serialised by writer_mutex.
  atomic_write_file(path, text, AtomicWriteOptions::storage());
}

}  // namespace

IdSet load_team_tombstones(const fs::path& data_dir) {
  const fs::path path = layout::team_tombstones_path(data_dir);
  Loaded loaded = read_file(path);
  if (loaded.error) {
    log::warn(kLogTarget, "failed to load team tombstones, degrading to empty set",
              {{"path", path.string()}, {"error", *loaded.error}});
    return {};
  }
  return std::move(loaded.ids);
}

bool is_team_deleted(const fs::path& data_dir, std::string_view raw_id) noexcept {
  try {
    if (!layout::is_team_scope_id(raw_id)) return false;
    const std::string id(trim(raw_id));
    const std::string key = cache_key(data_dir);
    auto& c = cache();
    {
      std::shared_lock lock(c.lock);
      if (const auto it = c.entries.find(key); it != c.entries.end()) {
        return it->second.contains(id);
      }
    }
    IdSet ids = load_team_tombstones(data_dir);
    const bool deleted = ids.contains(id);
    std::unique_lock lock(c.lock);
    c.entries.emplace(key, std::move(ids));  // keeps an entry stored meanwhile
    return deleted;
  } catch (...) {
    return false;
  }
}

void mark_team_deleted(const fs::path& data_dir, std::string_view raw_id) {
  if (!layout::is_team_scope_id(raw_id)) {
    throw Error("[INVALID_ARGUMENT] invalid team id '" + std::string(raw_id) + "'");
  }
  const fs::path path = layout::team_tombstones_path(data_dir);
  std::lock_guard writer(writer_mutex());
  Loaded loaded = read_file(path);
  if (loaded.error) {
    // Rewriting from an empty set would silently bring every recorded team back.
    throw Error("[INTERNAL] team tombstones file is corrupt; refusing to overwrite it: " +
                *loaded.error);
  }
  loaded.ids.insert(std::string(trim(raw_id)));
  write_file(path, loaded.ids);
  auto& c = cache();
  std::unique_lock lock(c.lock);
  c.entries[cache_key(data_dir)] = std::move(loaded.ids);
}

}  // namespace vq
