// History pages: newest first, with cursors, hidden checkpoints, slim decoding and two
// process-wide caches.
#include <sys/stat.h>

#include <charconv>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "infra/sqlite/sql_context.hpp"
#include "infra/sqlite_session_repository/history_page.hpp"
#include "infra/sqlite_session_repository/message_rows.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/sqlite_session_repository/store_util.hpp"

namespace vq::session {

using sqlite::bare;

namespace {

constexpr std::uint32_t kMaxPage = 200;

constexpr std::string_view kVisible =
    "\n    CASE\n        WHEN m.id LIKE 'msg-ckpt-%' THEN 1\n        WHEN (\n            CASE\n                WHEN "
    "m.metadata_json IS NOT NULL AND json_valid(m.metadata_json)\n                THEN json_type(m.metadata_json, "
    "'$.checkpoint') IS 'true'\n                ELSE 0\n            END\n        ) = 1 THEN 1\n        WHEN m.role = "
    "'user'\n             AND (\n                 TRIM(m.content, char(9, 10, 13, 32)) GLOB "
    "'<context_snapshot>*</context_snapshot>'\n                 OR TRIM(m.content, char(9, 10, 13, 32)) GLOB "
    "'<context_checkpoint>*</context_checkpoint>'\n             ) THEN 1\n        ELSE 0\n    END = 0\n";

constexpr std::string_view kFirstColumns =
    "SELECT m.id, m.session_id, m.turn_id, m.role,\n"
    "                    length(CAST(m.content AS BLOB)),\n"
    "                    CASE WHEN m.metadata_json IS NULL THEN NULL\n"
    "                         ELSE length(CAST(m.metadata_json AS BLOB)) END,\n"
    "                    m.created_at_unix_ms,\n"
    "                    CASE WHEN t.metadata_json IS NULL THEN NULL\n"
    "                         ELSE length(CAST(t.metadata_json AS BLOB)) END,\n"
    "                    m.is_active, t.status, COALESCE(m.seq, 0), m.rowid\n";

// The general query: any row may lack a position (COALESCE(seq, 0)).
std::string make_general_query() {
  return fmt::format(
      "{}"
      "             FROM messages m\n"
      "             LEFT JOIN turns t ON m.turn_id = t.id\n"
      "             WHERE m.session_id = ?1\n"
      "               AND (\n"
      "                    ?2 IS NULL\n"
      "                    OR COALESCE(m.seq, 0) < ?2\n"
      "                    OR (COALESCE(m.seq, 0) = ?2 AND m.rowid < ?3)\n"
      "               )\n"
      "               AND {}\n"
      "             ORDER BY COALESCE(m.seq, 0) DESC, m.rowid DESC\n"
      "             LIMIT ?4",
      kFirstColumns, kVisible);
}

// The same rows when every message of the session has a position: read newest first along
// idx_messages_session_seq (whose entries end in the row id), so a page costs the same however
// long the session is.
std::string make_positioned_query(bool with_cursor) {
  return fmt::format(
      "{}"
      "             FROM messages m INDEXED BY idx_messages_session_seq\n"
      "             LEFT JOIN turns t ON m.turn_id = t.id\n"
      "             WHERE m.session_id = ?1\n"
      "               {}\n"
      "               AND {}\n"
      "             ORDER BY m.seq DESC, m.rowid DESC\n"
      "             LIMIT ?4",
      kFirstColumns, with_cursor ? "AND m.seq <= ?2 AND (m.seq < ?2 OR m.rowid < ?3)" : "AND ?2 IS NULL AND ?3 IS NULL",
      kVisible);
}

// The query texts are built once: the statement cache finds them by text.
const std::string& first_query(bool unpositioned, bool with_cursor) {
  static const std::string general = make_general_query();
  static const std::string newest = make_positioned_query(false);
  static const std::string older = make_positioned_query(true);
  return unpositioned ? general : with_cursor ? older : newest;
}

// The text of the rows the row cache lacks, by row id (in the snapshot the first query read,
// so the same rows; a row id reaches the row straight, where a message id goes through the id
// index first). The list is padded with NULLs (which match nothing) to one of a few lengths,
// so the statement is prepared once per length and then comes from the connection's
// statement cache.
constexpr std::size_t kTextBatches[] = {8, 32, 96, 200};

const std::string& texts_query(std::size_t placeholders) {
  static const auto texts = [] {
    std::vector<std::string> out;
    for (std::size_t n : kTextBatches) {
      std::string sql =
          "SELECT m.rowid, m.content, m.metadata_json, t.metadata_json\n"
          "                 FROM messages m\n"
          "                 LEFT JOIN turns t ON m.turn_id = t.id\n"
          "                 WHERE m.rowid IN (";
      for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
      sql += ")";
      out.push_back(std::move(sql));
    }
    return out;
  }();
  for (std::size_t i = 0; i < std::size(kTextBatches); ++i)
    if (placeholders == kTextBatches[i]) return texts[i];
  throw std::logic_error("no history text query of that length");
}

// The smallest batch length that holds `count` ids (count is at most one page, 200).
std::size_t text_batch(std::size_t count) {
  for (std::size_t n : kTextBatches)
    if (count <= n) return n;
  return 0;
}

struct FirstRow {
  std::string id;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string role;
  std::int64_t content_len = 0;
  std::optional<std::int64_t> metadata_len;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> turn_metadata_len;
  bool active = true;
  std::optional<std::string> turn_status;
  std::int64_t seq = 0;
  std::int64_t rowid = 0;
};

// Appends a length-prefixed field so that keys built from different values never collide.
void key_field(std::string& key, std::string_view value) {
  key += std::to_string(value.size());
  key += ':';
  key += value;
}

void key_optional_field(std::string& key, std::optional<std::string_view> value) {
  if (!value) {
    key += '~';
    return;
  }
  key += '=';
  key_field(key, *value);
}

void key_number(std::string& key, std::int64_t value) {
  key += std::to_string(value);
  key += ';';
}

void key_number(std::string& key, std::optional<std::int64_t> value) {
  if (value)
    key_number(key, *value);
  else
    key += "~;";
}

void add_file_stamp(std::string& key, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    key += "-;";
    return;
  }
  key_number(key, static_cast<std::int64_t>(st.st_size));
  key_number(key, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

// Stamps of the database and its log, plus the count of writes this process committed to it
// (file times can be coarse, and a checkpointed log keeps its size).
std::string database_stamp(const std::string& path, const std::string& normalized_path) {
  std::string key;
  add_file_stamp(key, path);
  add_file_stamp(key, path + "-wal");
  key_number(key, static_cast<std::int64_t>(sqlite::SqlitePoolRegistry::global().write_generation(normalized_path)));
  key_field(key, path);
  return key;
}

// What a cached value costs in memory, near enough to bound the caches by bytes.
std::size_t json_bytes(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return sizeof(nlohmann::json) + v.get_ref<const std::string&>().size();
    case nlohmann::json::value_t::array: {
      std::size_t n = sizeof(nlohmann::json);
      for (const auto& e : v) n += json_bytes(e);
      return n;
    }
    case nlohmann::json::value_t::object: {
      std::size_t n = sizeof(nlohmann::json);
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 32 + json_bytes(*it);
      return n;
    }
    default:
      return sizeof(nlohmann::json);
  }
}

std::size_t approximate_bytes(const StoredSessionMessage& m) {
  std::size_t n = sizeof(m) + m.id.size() + m.session_id.size() + m.role.size() + m.content.size();
  if (m.turn_id) n += m.turn_id->size();
  if (m.metadata_json) n += m.metadata_json->size();
  for (const auto& r : m.model_replay_messages) n += json_bytes(r);
  return n;
}

std::size_t approximate_bytes(const std::shared_ptr<const HistoryPage>& page) {
  std::size_t n = sizeof(*page);
  for (const auto& m : page->messages) n += approximate_bytes(m);
  for (const auto& [turn, status] : page->turn_statuses) n += 64 + turn.size() + (status ? status->size() : 0);
  if (page->next_cursor) n += page->next_cursor->size();
  return n;
}

// Least recently used entries go first once the cache holds more than `capacity` entries or
// more than `byte_budget` bytes (as `Value`'s approximate_bytes counts them); an entry larger
// than the whole budget is not kept at all, so one huge page never pushes everything out.
template <class Value>
class LruCache {
 public:
  LruCache(std::size_t capacity, std::size_t byte_budget) : capacity_(capacity), byte_budget_(byte_budget) {}

  std::optional<Value> get(const std::string& key) {
    const Value* v = find(key);
    return v ? std::optional<Value>(*v) : std::nullopt;
  }

  // The entry without a copy (valid while the caller holds `mu`), counted as a use.
  const Value* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return &it->second->value;
  }

  void put(const std::string& key, Value value) {
    const std::size_t bytes = key.size() + approximate_bytes(value);
    if (auto it = index_.find(key); it != index_.end()) {
      bytes_ -= it->second->bytes;
      order_.erase(it->second);
      index_.erase(it);
    }
    if (bytes > byte_budget_) return;
    order_.push_back(Entry{key, std::move(value), bytes});
    index_.emplace(key, std::prev(order_.end()));
    bytes_ += bytes;
    while (order_.size() > capacity_ || bytes_ > byte_budget_) {
      bytes_ -= order_.front().bytes;
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  void clear() {
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

  std::size_t bytes() const { return bytes_; }

  std::mutex mu;

 private:
  struct Entry {
    std::string key;
    Value value;
    std::size_t bytes;
  };
  std::size_t capacity_;
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

struct HistoryCaches {
  LruCache<std::shared_ptr<const HistoryPage>> pages{32, kHistoryPageCacheBytes};
  LruCache<StoredSessionMessage> rows{512, kHistoryRowCacheBytes};
  std::atomic<std::uint64_t> page_hits{0};
  std::atomic<std::uint64_t> next_page_id{1};
};

HistoryCaches& caches() {
  static auto* c = new HistoryCaches();
  return *c;
}

std::string row_key(const std::string& stamp, const FirstRow& r) {
  std::string key = stamp;
  key_field(key, r.id);
  key_number(key, r.content_len);
  key_number(key, r.metadata_len);
  key_number(key, r.turn_metadata_len);
  key_number(key, r.created_at);
  key_number(key, r.seq);
  key_number(key, r.rowid);
  key += r.active ? 'A' : 'I';
  key_optional_field(key, r.turn_status ? std::optional<std::string_view>(*r.turn_status) : std::nullopt);
  return key;
}

// A signed decimal integer: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::uint32_t effective_history_limit(std::optional<std::uint32_t> limit) noexcept {
  if (!limit) return kMaxPage;
  if (*limit == 0) return 1;
  return *limit < kMaxPage ? *limit : kMaxPage;
}

std::pair<std::int64_t, std::int64_t> parse_history_cursor(std::string_view text) {
  const std::string cursor(trim_space(text));
  auto colon = cursor.find(':');
  if (colon == std::string::npos) fail("INVALID_ARGUMENT", fmt::format("history cursor '{}' must be '<seq>:<rowid>'", cursor));
  auto seq = parse_i64(std::string_view(cursor).substr(0, colon));
  if (!seq) fail("INVALID_ARGUMENT", fmt::format("history cursor '{}' has a non-integer seq", cursor));
  auto rest = std::string_view(cursor).substr(colon + 1);
  if (rest.empty()) fail("INVALID_ARGUMENT", fmt::format("history cursor '{}' is missing its rowid", cursor));
  auto rowid = parse_i64(rest);
  if (!rowid) fail("INVALID_ARGUMENT", fmt::format("history cursor '{}' has a non-integer rowid", cursor));
  return {*seq, *rowid};
}

std::uint64_t history_page_cache_hits() noexcept { return caches().page_hits.load(); }

std::size_t history_page_cache_bytes() {
  auto& c = caches();
  std::lock_guard lock(c.pages.mu);
  return c.pages.bytes();
}

std::size_t history_row_cache_bytes() {
  auto& c = caches();
  std::lock_guard lock(c.rows.mu);
  return c.rows.bytes();
}

void clear_history_caches() {
  auto& c = caches();
  {
    std::lock_guard lock(c.pages.mu);
    c.pages.clear();
  }
  std::lock_guard lock(c.rows.mu);
  c.rows.clear();
}

namespace {

// Step 1 of a page: the effective limit and the trimmed cursor (a malformed one throws).
struct PageArgs {
  std::uint32_t limit;
  std::optional<std::string> cursor_text;
  std::optional<std::pair<std::int64_t, std::int64_t>> cursor;
};

PageArgs page_args(const HistoryPageRequest& request) {
  PageArgs a{effective_history_limit(request.limit), std::nullopt, std::nullopt};
  if (request.before_cursor) {
    std::string trimmed(trim_space(*request.before_cursor));
    if (!trimmed.empty()) {
      a.cursor = parse_history_cursor(trimmed);
      a.cursor_text = std::move(trimmed);
    }
  }
  return a;
}

std::string page_cache_key(const std::string& path, const std::string& normalized_path, const std::string& session_id,
                           const PageArgs& a) {
  std::string key = database_stamp(path, normalized_path);
  key_field(key, session_id);
  key_number(key, static_cast<std::int64_t>(a.limit));
  key_optional_field(key, a.cursor_text ? std::optional<std::string_view>(*a.cursor_text) : std::nullopt);
  return key;
}

}  // namespace

std::uint64_t SqliteSessionStore::cached_history_page_id(const HistoryPageRequest& request) const {
  try {
    const PageArgs args = page_args(request);
    // Only where the session was found before: looking for it would open databases. A page the
    // cache holds was read after its session was found, so nothing it could serve is missed.
    std::string path;
    if (location_.pinned_db_path) {
      path = *location_.pinned_db_path;
    } else if (auto found = cached_session_db(location_, request.session_id, true)) {
      path = std::move(*found);
    } else {
      return 0;
    }
    const std::string key = page_cache_key(path, sqlite::normalize_db_path(path), request.session_id, args);
    auto& cache = caches();
    std::lock_guard lock(cache.pages.mu);
    const auto* page = cache.pages.find(key);
    return page ? (*page)->cache_id : 0;
  } catch (const std::exception&) {
    return 0;  // the page read itself reports what is wrong
  }
}

HistoryPage SqliteSessionStore::history_page(const HistoryPageRequest& request) const {
  return *shared_history_page(request);
}

std::shared_ptr<const HistoryPage> SqliteSessionStore::shared_history_page(const HistoryPageRequest& request) const {
  const PageArgs args = page_args(request);
  const std::uint32_t limit = args.limit;
  const auto& cursor = args.cursor;
  const std::string path = resolve_session_db_path(location_, request.session_id);
  const std::string normalized = sqlite::normalize_db_path(path);
  auto page_key = [&] { return page_cache_key(path, normalized, request.session_id, args); };
  auto& cache = caches();
  const std::string key = page_key();
  {
    std::lock_guard lock(cache.pages.mu);
    if (auto hit = cache.pages.get(key)) {
      cache.page_hits.fetch_add(1, std::memory_order_relaxed);
      return *hit;
    }
  }

  auto conn = open_session_db_connection(path);
  auto& c = *conn;
  const std::string stamp = database_stamp(path, normalized);

  // Both queries read one snapshot, so a row the first one found is there for the second.
  std::optional<sqlite::Transaction> snapshot;
  bare([&] { snapshot.emplace(c); });

  std::vector<FirstRow> rows;
  bare([&] {
    bool unpositioned = c.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM messages WHERE session_id = ?1 AND seq IS NULL)", request.session_id);
    auto stmt = c.prepare_cached(first_query(unpositioned, cursor.has_value()));
    stmt.bind(1, request.session_id);
    if (cursor) {
      stmt.bind(2, cursor->first).bind(3, cursor->second);
    } else {
      stmt.bind(2, nullptr).bind(3, nullptr);
    }
    stmt.bind(4, static_cast<std::int64_t>(limit) + 1);
    rows.reserve(limit + 1);
    while (stmt.step()) {
      FirstRow r;
      r.id = stmt.get<std::string>(0);
      r.session_id = stmt.get<std::string>(1);
      r.turn_id = stmt.get<std::optional<std::string>>(2);
      r.role = stmt.get<std::string>(3);
      r.content_len = std::max<std::int64_t>(0, stmt.get<std::optional<std::int64_t>>(4).value_or(0));
      r.metadata_len = stmt.get<std::optional<std::int64_t>>(5);
      if (r.metadata_len && *r.metadata_len < 0) r.metadata_len = 0;
      r.created_at = stmt.get<std::int64_t>(6);
      r.turn_metadata_len = stmt.get<std::optional<std::int64_t>>(7);
      if (r.turn_metadata_len && *r.turn_metadata_len < 0) r.turn_metadata_len = 0;
      auto active = stmt.get<std::optional<std::int64_t>>(8);
      r.active = !active || *active != 0;
      r.turn_status = stmt.get<std::optional<std::string>>(9);
      r.seq = stmt.get<std::int64_t>(10);
      r.rowid = stmt.get<std::int64_t>(11);
      rows.push_back(std::move(r));
    }
  });

  const bool has_more = rows.size() > limit;
  if (has_more) rows.resize(limit);

  std::vector<std::optional<StoredSessionMessage>> decoded(rows.size());
  std::vector<std::string> row_keys;
  row_keys.reserve(rows.size());
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(cache.rows.mu);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      row_keys.push_back(row_key(stamp, rows[i]));
      if (const auto* hit = cache.rows.find(row_keys.back()))
        decoded[i] = *hit;
      else
        missing.push_back(i);
    }
  }
  if (!missing.empty()) {
    struct Text {
      std::string content;
      std::optional<std::string> metadata;
      std::optional<std::string> turn_metadata;
    };
    std::unordered_map<std::int64_t, Text> texts;
    texts.reserve(missing.size());
    bare([&] {
      const std::size_t batch = text_batch(missing.size());
      auto stmt = c.prepare_cached(texts_query(batch));
      for (std::size_t i = 0; i < batch; ++i) {
        if (i < missing.size())
          stmt.bind(static_cast<int>(i + 1), rows[missing[i]].rowid);
        else
          stmt.bind(static_cast<int>(i + 1), nullptr);
      }
      while (stmt.step())
        texts.emplace(stmt.get<std::int64_t>(0),
                      Text{stmt.get<std::string>(1), stmt.get<std::optional<std::string>>(2),
                           stmt.get<std::optional<std::string>>(3)});
    });
    bare([&] { snapshot->commit(); });
    std::vector<std::pair<std::string, StoredSessionMessage>> fresh;
    fresh.reserve(missing.size());
    for (auto i : missing) {
      auto& r = rows[i];
      auto it = texts.find(r.rowid);
      if (it == texts.end()) fail("INTERNAL", fmt::format("history row {} disappeared", r.id));
      // Only the turn, its status and the position of a row are read again below.
      MessageRow full;
      full.id = std::move(r.id);
      full.session_id = std::move(r.session_id);
      full.turn_id = r.turn_id;
      full.role = std::move(r.role);
      full.content = std::move(it->second.content);
      full.metadata_json = std::move(it->second.metadata);
      full.turn_metadata_json = std::move(it->second.turn_metadata);
      full.created_at_unix_ms = r.created_at;
      full.seq = r.seq;
      decoded[i] = decode_message_row(std::move(full), r.active, true);
      fresh.emplace_back(std::move(row_keys[i]), *decoded[i]);
    }
    std::lock_guard lock(cache.rows.mu);
    for (auto& [k, v] : fresh) cache.rows.put(k, std::move(v));
  } else {
    bare([&] { snapshot->commit(); });
  }

  auto page = std::make_shared<HistoryPage>();
  page->has_more = has_more;
  page->messages.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].turn_id) page->turn_statuses.try_emplace(*rows[i].turn_id, rows[i].turn_status);
    if (!decoded[i]) fail("INTERNAL", "history row was not decoded");
    page->messages.push_back(std::move(*decoded[i]));
  }
  std::reverse(page->messages.begin(), page->messages.end());
  if (has_more && !rows.empty()) page->next_cursor = fmt::format("{}:{}", rows.back().seq, rows.back().rowid);

  if (page_key() == key) {
    page->cache_id = cache.next_page_id.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(cache.pages.mu);
    cache.pages.put(key, page);
  }
  return page;
}

}  // namespace vq::session
