// Scans of the agents' session databases: full snapshots for rebuilding the analytics
// database, the runtime request counts stored in assistant metadata, and the newest assistant
// metadata of one session.
#include "infra/analytics_store/session_scan.hpp"
#include "common/json/read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/util/decimal.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/sqlite/pool.hpp"

namespace vq::analytics {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;

struct Signature {
  std::array<std::int64_t, 6> v{};
  bool operator==(const Signature&) const = default;
};

void stamp_into(const std::string& path, std::int64_t* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  out[0] = st.st_mtim.tv_sec;
  out[1] = st.st_mtim.tv_nsec;
  out[2] = st.st_size;
}

Signature session_db_signature(const fs::path& path) {
  Signature s;
  stamp_into(path.string(), s.v.data());
  stamp_into(path.string() + "-wal", s.v.data() + 3);
  return s;
}

// A live pooled connection, or a private connection on a temporary copy of the file.
struct ScanHandle {
  std::optional<sqlite::PooledConnection> pooled;
  Connection private_conn;
  fs::path copy;
  Connection& get() { return pooled ? **pooled : private_conn; }
  ~ScanHandle() {
    if (!copy.empty()) {
      private_conn.close();
      std::error_code ec;
      fs::remove(copy, ec);
      fs::remove(copy.string() + "-wal", ec);
      fs::remove(copy.string() + "-shm", ec);
    }
  }
};

std::string label_part(std::string_view label) {
  std::string out;
  for (char c : label) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep && out.size() < 48) out += c;
  }
  return out;
}

bool has_messages_table(Connection& c) {
  try {
    return c.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='messages'") >= 1;
  } catch (const std::exception&) {
    return false;
  }
}

std::unique_ptr<ScanHandle> open_session_db_for_scan(const fs::path& path, const std::string& label) {
  auto h = std::make_unique<ScanHandle>();
  try {
    auto conn = sqlite::open_readonly_sqlite_pool_connection(path.string());
    bool counted = false;
    try {
      (void)conn->query_value<std::int64_t>("SELECT count(*) FROM messages");
      counted = true;
    } catch (const std::exception&) {
    }
    if (counted || !has_messages_table(*conn)) {
      h->pooled.emplace(std::move(conn));
      return h;
    }
  } catch (const std::exception&) {
  }
  const fs::path copy = fs::temp_directory_path() / ("velquine-usage-" + std::to_string(::getpid()) + "-" +
                                                     label_part(label) + "-" + std::to_string(std::max<std::int64_t>(unix_ms(), 0)) +
                                                     ".sqlite");
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return nullptr;
  h->copy = copy;
  try {
    h->private_conn = Connection::open(copy.string(), sqlite::OpenFlags{});
  } catch (const std::exception&) {
    return nullptr;  // the handle's destructor deletes the copy
  }
  return h;
}

bool has_session_column(Connection& c, std::string_view table) {
  try {
    return c.query_optional<std::int64_t>("SELECT 1 FROM pragma_table_info('" + std::string(table) +
                                          "') WHERE name='session_id'")
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

template <class Row, class Decode>
std::vector<Row> read_rows(Connection& c, const std::string& sql, Decode decode) {
  std::vector<Row> out;
  try {
    auto s = c.prepare(sql);
    while (s.step()) {
      try {
        out.push_back(decode(s));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

SessionDbSnapshot read_snapshot(Connection& c, const std::string& label, const std::string& stamp) {
  SessionDbSnapshot s;
  s.label = label;
  s.stamp = stamp;
  s.sessions = read_rows<std::pair<std::string, std::string>>(
      c, "SELECT id, COALESCE(project_id, '') FROM sessions",
      [](const sqlite::Statement& r) { return std::pair{r.get<std::string>(0), r.get<std::string>(1)}; });
  const std::string turn_session = has_session_column(c, "turns") ? "session_id" : "''";
  s.turns = read_rows<ScannedTurn>(
      c, "SELECT id," + turn_session + ",status,created_at_unix_ms,completed_at_unix_ms,metadata_json FROM turns",
      [](const sqlite::Statement& r) {
        return ScannedTurn{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                           r.get<std::int64_t>(3), r.get<std::optional<std::int64_t>>(4),
                           r.get<std::optional<std::string>>(5)};
      });
  const std::string message_session = has_session_column(c, "messages") ? "session_id" : "''";
  s.messages = read_rows<ScannedMessage>(
      c,
      "SELECT id," + message_session + ",turn_id,role,content,created_at_unix_ms,metadata_json FROM messages",
      [](const sqlite::Statement& r) {
        return ScannedMessage{r.get<std::string>(0), r.get<std::string>(1), r.get<std::optional<std::string>>(2),
                              r.get<std::string>(3), r.get<std::string>(4), r.get<std::int64_t>(5),
                              r.get<std::optional<std::string>>(6)};
      });
  return s;
}

std::string file_stamp_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::to_string(st.st_size) + ":" + std::to_string(ns);
}

// The runtime request count of a "/cacheUsage/requestCount" value, when it is usable.
std::optional<std::uint64_t> request_count_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 1 || d >= 18446744073709551615.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  if (v.is_string()) {
    const auto n = parse_unsigned_decimal(trim(v.get_ref<const std::string&>()));
    return n && *n > 0 ? n : std::nullopt;
  }
  return std::nullopt;
}

bool read_cache_usage_counts(Connection& c, CacheUsageCounts& into) {
  try {
    auto s = c.prepare(
        "SELECT id, metadata_json FROM messages\n  WHERE role = 'assistant'\n  AND metadata_json IS NOT NULL\n  AND "
        "metadata_json LIKE '%cacheUsage%'");
    while (s.step()) {
      const auto meta = vq::json::parse_value_or_discarded(s.get<std::string_view>(1));
      if (meta.is_discarded()) continue;
      const nlohmann::json::json_pointer ptr("/cacheUsage/requestCount");
      if (!meta.contains(ptr)) continue;
      if (auto n = request_count_of(meta.at(ptr))) into[s.get<std::string>(0)] = *n;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

template <class Value>
struct ScanCache {
  std::mutex mutex;
  std::map<std::string, std::pair<Signature, Value>> entries;
};

ScanCache<SessionDbSnapshot>& snapshot_cache() {
  static auto* c = new ScanCache<SessionDbSnapshot>();
  return *c;
}
ScanCache<CacheUsageCounts>& usage_cache() {
  static auto* c = new ScanCache<CacheUsageCounts>();
  return *c;
}

template <class Value>
void prune(ScanCache<Value>& cache, const std::vector<std::pair<fs::path, std::string>>& list) {
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first.string() == it->first; });
    it = listed ? std::next(it) : cache.entries.erase(it);
  }
}

}  // namespace

std::vector<std::pair<fs::path, std::string>> list_agent_session_databases(const fs::path& root) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(root / "agents", ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path db = it->path() / "session.db";
    std::error_code fec;
    if (fs::is_regular_file(db, fec)) out.emplace_back(db, "agents/" + utf8_lossy(it->path().filename().string()));
  }
  return out;
}

std::vector<SessionDbSnapshot> scan_session_databases(const fs::path& root) {
  auto& cache = snapshot_cache();
  std::lock_guard lock(cache.mutex);
  const auto list = list_agent_session_databases(root);
  std::vector<SessionDbSnapshot> out;
  for (const auto& [path, label] : list) {
    const Signature sig = session_db_signature(path);
    if (auto it = cache.entries.find(path.string()); it != cache.entries.end() && it->second.first == sig) {
      out.push_back(it->second.second);
      continue;
    }
    const std::string stamp = file_stamp_text(path);
    auto handle = open_session_db_for_scan(path, label);
    if (!handle) continue;
    SessionDbSnapshot snap = read_snapshot(handle->get(), label, stamp);
    handle.reset();
    cache.entries[path.string()] = {sig, snap};
    out.push_back(std::move(snap));
  }
  prune(cache, list);
  return out;
}

CacheUsageCounts AnalyticsStore::scan_cache_usage_counts(const fs::path& data_dir) {
  auto& cache = usage_cache();
  std::lock_guard lock(cache.mutex);
  const auto list = list_agent_session_databases(data_dir);
  CacheUsageCounts out;
  for (const auto& [path, label] : list) {
    const Signature sig = session_db_signature(path);
    CacheUsageCounts file;
    if (auto it = cache.entries.find(path.string()); it != cache.entries.end() && it->second.first == sig) {
      file = it->second.second;
    } else {
      bool done = false;
      try {
        auto conn = sqlite::open_readonly_sqlite_pool_connection(path.string());
        done = read_cache_usage_counts(*conn, file) || !has_messages_table(*conn);
      } catch (const std::exception&) {
      }
      if (!done) {
        file.clear();
        if (auto handle = open_session_db_for_scan(path, label)) read_cache_usage_counts(handle->get(), file);
      }
      cache.entries[path.string()] = {sig, file};
    }
    for (auto& [id, n] : file) out[id] = n;
  }
  prune(cache, list);
  return out;
}

std::optional<std::string> AnalyticsStore::latest_assistant_metadata(const fs::path& data_dir,
                                                                     const std::string& session_id) {
  for (const auto& [path, label] : list_agent_session_databases(data_dir)) {
    try {
      auto conn = sqlite::open_readonly_sqlite_pool_connection(path.string());
      auto s = conn->prepare(
          "SELECT metadata_json FROM messages\n  WHERE session_id = ?1 AND role = 'assistant'\n  AND metadata_json IS "
          "NOT NULL AND metadata_json != ''\n  ORDER BY created_at_unix_ms DESC, rowid DESC LIMIT 1");
      s.bind(1, session_id);
      if (!s.step()) continue;
      std::string text = s.get<std::string>(0);
      const auto v = vq::json::parse_value_or_discarded(text);
      if (!v.is_discarded() && v.is_object()) return text;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace vq::analytics
