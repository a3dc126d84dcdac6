// Reads of the analytics database for the dashboard. A range is answered from two sources:
// whole minutes from the per-minute totals, the partial minutes at its edges from raw call
// rows, so it is exact to the millisecond while a long range costs only minute rows.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <variant>

#include "common/util/unicode.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/analytics_store/analytics_store_internal.hpp"

namespace vq::analytics {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using Bind = std::variant<std::int64_t, std::string>;

constexpr std::size_t kCachedActivityLimit = 5000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::int64_t sat_add_i(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? (b > 0 ? INT64_MAX : INT64_MIN) : out;
}
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

struct Where {
  std::vector<std::string> conditions;
  std::vector<Bind> binds;
  void add(std::string condition, Bind value) {
    conditions.push_back(std::move(condition));
    binds.push_back(std::move(value));
  }
  std::string clause() const {
    if (conditions.empty()) return "";
    std::string out = "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (i) out += " AND ";
      out += conditions[i];
    }
    return out;
  }
  // The clause with one more condition.
  std::string clause_and(std::string_view extra) const {
    return conditions.empty() ? "WHERE " + std::string(extra) : clause() + " AND " + std::string(extra);
  }
};

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void add_dimensions(Where& w, const AnalyticsQueryFilter& f) {
  const std::array<std::pair<const char*, const std::optional<std::string>*>, 6> dims = {{
      {"provider_name", &f.provider_name},
      {"model_id", &f.model_id},
      {"category", &f.category},
      {"agent_id", &f.agent_id},
      {"outcome", &f.outcome},
      {"purpose", &f.purpose},
  }};
  for (const auto& [column, value] : dims)
    if (auto t = trimmed(*value)) w.add(std::string(column) + " = ?", *t);
}

Where time_where(std::string_view column, std::int64_t from, std::int64_t to) {
  Where w;
  if (from > 0) w.add(std::string(column) + " >= ?", from);
  if (to > 0) w.add(std::string(column) + " <= ?", to);
  return w;
}

Where filter_where(const AnalyticsQueryFilter& f) {
  Where w = time_where("timestamp_unix_ms", f.from_ms, f.to_ms);
  add_dimensions(w, f);
  return w;
}

void bind_params(sqlite::Statement& s, const std::vector<Bind>& binds, int first = 1) {
  int i = first;
  for (const auto& b : binds) std::visit([&](const auto& v) { s.bind(i++, v); }, b);
}

// The parts of one range read: minute totals and raw edges. Bounds are bucket starts for the
// totals and inclusive times for raw rows; 0 means unbounded.
struct RangePart {
  bool totals = false;
  std::int64_t from = 0, to = 0;
  const char* time_column() const { return totals ? "bucket_1m_ms" : "timestamp_unix_ms"; }
};

std::vector<RangePart> range_parts(std::int64_t from, std::int64_t to) {
  const TimeSplit split = split_time_range(from, to);
  if (split.whole_from_raw) return {RangePart{false, from, to}};
  std::vector<RangePart> parts{{true, split.first_bucket.value_or(0), split.last_bucket.value_or(0)}};
  if (split.head) parts.push_back({false, split.head->first, split.head->second});
  if (split.tail) parts.push_back({false, split.tail->first, split.tail->second});
  return parts;
}

struct FileSignature {
  std::array<std::int64_t, 6> v{};
  bool operator==(const FileSignature&) const = default;
};
void stamp(const std::string& path, std::int64_t* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  out[0] = st.st_mtim.tv_sec;
  out[1] = st.st_mtim.tv_nsec;
  out[2] = st.st_size;
}
FileSignature signature_of(const std::string& path) {
  FileSignature s;
  stamp(path, s.v.data());
  stamp(path + "-wal", s.v.data() + 3);
  return s;
}

struct ActivityCacheEntry {
  FileSignature signature;
  RecentActivity activity;
};
std::mutex& activity_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::map<std::string, ActivityCacheEntry>& activity_cache() {
  static auto* c = new std::map<std::string, ActivityCacheEntry>();
  return *c;
}

constexpr std::string_view kCallColumns =
    "SELECT id,timestamp_unix_ms,provider_name,model_id,category,agent_id,agent_name,session_id,outcome,input_tokens,"
    "output_tokens,thinking_tokens,duration_ms,tool_call_count,purpose,system_tokens,history_tokens,tool_tokens,"
    "reference_tokens,current_user_tokens,cache_reported_requests,cache_input_tokens,cache_read_tokens,"
    "cache_creation_tokens,";

AnalyticsCallRecord decode_recent_call_row(const sqlite::Statement& s, bool with_tools) {
  AnalyticsCallRecord r;
  r.id = s.get<std::string>(0);
  r.timestamp_unix_ms = s.get<std::int64_t>(1);
  r.provider_name = s.get<std::string>(2);
  r.model_id = s.get<std::string>(3);
  r.category = s.get<std::string>(4);
  r.agent_id = s.get<std::string>(5);
  r.agent_name = s.get<std::string>(6);
  r.session_id = s.get<std::string>(7);
  r.outcome = s.get<std::string>(8);
  r.input_tokens = non_negative(s.get<std::int64_t>(9));
  r.output_tokens = non_negative(s.get<std::int64_t>(10));
  r.thinking_tokens = non_negative(s.get<std::int64_t>(11));
  r.duration_ms = static_cast<std::int64_t>(non_negative(s.get<std::int64_t>(12)));
  r.tool_call_count = non_negative(s.get<std::int64_t>(13));
  r.purpose = s.get<std::string>(14);
  r.system_tokens = non_negative(s.get<std::int64_t>(15));
  r.history_tokens = non_negative(s.get<std::int64_t>(16));
  r.tool_tokens = non_negative(s.get<std::int64_t>(17));
  r.reference_tokens = non_negative(s.get<std::int64_t>(18));
  r.current_user_tokens = non_negative(s.get<std::int64_t>(19));
  if (auto reported = s.get<std::optional<std::int64_t>>(20)) {
    AnalyticsCacheUsage c;
    c.reported_requests = non_negative(*reported);
    if (auto in = s.get<std::optional<std::int64_t>>(21)) c.input_tokens = non_negative(*in);
    c.read_tokens = non_negative(s.get<std::optional<std::int64_t>>(22).value_or(0));
    // Absent stays absent: a report without creation tokens is not one of zero.
    if (auto created = s.get<std::optional<std::int64_t>>(23)) c.creation_tokens = non_negative(*created);
    r.cache = c;
  }
  if (with_tools) {
    try {
      r.tools = parse_tool_call_records(s.get<std::string_view>(24));
    } catch (const std::exception&) {
      r.tools.clear();
    }
  }
  return r;
}

// Throws on a failing statement; the callers turn that into "no result".
std::vector<AnalyticsCallRecord> list_recent_calls(Connection& c, const AnalyticsQueryFilter& f, std::size_t limit,
                                                   std::string_view tool_column) {
  const Where w = filter_where(f);
  auto s = c.prepare(std::string(kCallColumns) + std::string(tool_column) + " FROM recent_calls " + w.clause() +
                     " ORDER BY timestamp_unix_ms DESC, id DESC LIMIT ?");
  bind_params(s, w.binds);
  s.bind(static_cast<int>(w.binds.size()) + 1, static_cast<std::int64_t>(std::max<std::size_t>(limit, 1)));
  std::vector<AnalyticsCallRecord> out;
  while (s.step()) out.push_back(decode_recent_call_row(s, tool_column != "'[]'"));
  return out;
}

std::vector<AnalyticsToolCallRecord> list_task_tools(Connection& c, std::int64_t from, std::int64_t to,
                                                     std::size_t limit) {
  std::vector<AnalyticsToolCallRecord> out;
  try {
    const Where w = time_where("timestamp_unix_ms", from, to);
    auto s = c.prepare("SELECT payload_json FROM task_tool_records " + w.clause() +
                       " ORDER BY timestamp_unix_ms DESC LIMIT ?");
    bind_params(s, w.binds);
    s.bind(static_cast<int>(w.binds.size()) + 1, static_cast<std::int64_t>(std::max<std::size_t>(limit, 1)));
    while (s.step()) {
      try {
        auto r = parse_tool_call_record(s.get<std::string_view>(0));
        if (!is_synthetic_analytics_call(r.tool_name, r.id)) out.push_back(std::move(r));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

std::optional<RecentActivity> load_activity(Connection& c, const AnalyticsQueryFilter& f, std::size_t call_limit,
                                            std::size_t task_limit, std::string_view tool_column) {
  RecentActivity a;
  try {
    a.calls = list_recent_calls(c, f, call_limit, tool_column);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  a.task_tools = list_task_tools(c, f.from_ms, f.to_ms, task_limit);
  return a;
}

bool passes(const AnalyticsCallRecord& r, const AnalyticsQueryFilter& f) {
  if (f.from_ms > 0 && r.timestamp_unix_ms < f.from_ms) return false;
  if (f.to_ms > 0 && r.timestamp_unix_ms > f.to_ms) return false;
  const std::array<std::pair<const std::optional<std::string>*, const std::string*>, 6> dims = {{
      {&f.provider_name, &r.provider_name},
      {&f.model_id, &r.model_id},
      {&f.category, &r.category},
      {&f.agent_id, &r.agent_id},
      {&f.outcome, &r.outcome},
      {&f.purpose, &r.purpose},
  }};
  for (const auto& [want, have] : dims)
    if (auto t = trimmed(*want); t && *t != *have) return false;
  return true;
}

RecentActivity filter_activity(const RecentActivity& all, const AnalyticsQueryFilter& f, std::size_t call_limit,
                               std::size_t task_limit) {
  RecentActivity out;
  for (const auto& r : all.calls) {
    if (out.calls.size() >= std::max<std::size_t>(call_limit, 1)) break;
    if (passes(r, f)) out.calls.push_back(r);
  }
  for (const auto& t : all.task_tools) {
    if (out.task_tools.size() >= std::max<std::size_t>(task_limit, 1)) break;
    if (f.from_ms > 0 && t.timestamp_unix_ms < f.from_ms) continue;
    if (f.to_ms > 0 && t.timestamp_unix_ms > f.to_ms) continue;
    out.task_tools.push_back(t);
  }
  return out;
}

using RowKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

void add_cache(CacheStatistics& s, std::optional<std::int64_t> reported, std::optional<std::int64_t> input,
               std::optional<std::int64_t> read, std::optional<std::int64_t> creation) {
  s.reported_requests = sat_add(s.reported_requests, non_negative(reported.value_or(0)));
  if (input) {
    s.input_tokens = sat_add(s.input_tokens, non_negative(*input));
  } else {
    s.input_missing = true;
  }
  s.read_tokens = sat_add(s.read_tokens, non_negative(read.value_or(0)));
  if (creation) {
    s.creation_tokens = sat_add(s.creation_tokens, non_negative(*creation));
  } else {
    s.creation_missing = true;
  }
}

struct CallCacheStatistics {
  std::map<RowKey, CacheStatistics> by_key;
  std::map<std::int64_t, CacheStatistics> by_hour;
  std::map<RowKey, std::uint64_t> zero_token_calls;
};

RowKey key_at(const sqlite::Statement& s, int first) {
  return RowKey{s.get<std::string>(first),     s.get<std::string>(first + 1), s.get<std::string>(first + 2),
                s.get<std::string>(first + 3), s.get<std::string>(first + 4), s.get<std::string>(first + 5)};
}

// Runs one step of the statistics: a failing statement ends that step with what it gathered, and
// the next step still runs.
template <class Step>
void statistics_step(Step&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

CallCacheStatistics call_cache_statistics(Connection& c, const Where& w, const CacheUsageCounts& metadata) {
  CallCacheStatistics out;
  const bool correct = !metadata.empty();
  statistics_step([&] {
    auto s = c.prepare(
        "SELECT id,timestamp_unix_ms,provider_name,model_id,category,agent_id,outcome,purpose,cache_reported_requests,"
        "cache_input_tokens,cache_read_tokens,cache_creation_tokens FROM recent_calls " +
        w.clause_and("cache_reported_requests IS NOT NULL"));
    bind_params(s, w.binds);
    while (s.step()) {
      const std::string id = s.get<std::string>(0);
      const std::int64_t hour = hour_bucket(s.get<std::int64_t>(1));
      const auto reported = s.get<std::optional<std::int64_t>>(8);
      std::uint64_t corrected = non_negative(reported.value_or(0));
      if (correct)
        if (auto it = metadata.find(id); it != metadata.end() && it->second > 0) corrected = it->second;
      for (CacheStatistics* st : {&out.by_key[key_at(s, 2)], &out.by_hour[hour]}) {
        add_cache(*st, reported, s.get<std::optional<std::int64_t>>(9), s.get<std::optional<std::int64_t>>(10),
                  s.get<std::optional<std::int64_t>>(11));
        if (correct) st->corrected_reported_requests = sat_add(st->corrected_reported_requests, corrected);
      }
    }
  });
  if (correct) {
    statistics_step([&] {
      auto n = c.prepare(
          "SELECT id,timestamp_unix_ms,provider_name,model_id,category,agent_id,outcome,purpose FROM recent_calls " +
          w.clause_and("cache_reported_requests IS NULL"));
      bind_params(n, w.binds);
      while (n.step()) {
        auto it = metadata.find(n.get<std::string>(0));
        if (it == metadata.end() || it->second == 0) continue;
        for (CacheStatistics* st : {&out.by_key[key_at(n, 2)], &out.by_hour[hour_bucket(n.get<std::int64_t>(1))]})
          st->corrected_reported_requests = sat_add(st->corrected_reported_requests, it->second);
      }
    });
  }
  statistics_step([&] {
    auto z = c.prepare("SELECT provider_name,model_id,category,agent_id,outcome,purpose,COUNT(*) FROM recent_calls " +
                       w.clause_and("(input_tokens + output_tokens + thinking_tokens) = 0") + " GROUP BY 1,2,3,4,5,6");
    bind_params(z, w.binds);
    while (z.step()) out.zero_token_calls[key_at(z, 0)] += non_negative(z.get<std::int64_t>(6));
  });
  return out;
}

std::optional<CacheStatistics> statistics_or_none(const CacheStatistics* s) {
  if (!s || !s->any()) return std::nullopt;
  return *s;
}

}  // namespace

void detail::note_analytics_write(const std::string& normalized_path) {
  std::lock_guard lock(activity_mutex());
  activity_cache().erase(normalized_path);
}

TimeSplit split_time_range(std::int64_t from, std::int64_t to) {
  TimeSplit s;
  const bool has_from = from > 0, has_to = to > 0;
  if (has_from) s.first_bucket = from % kMinuteMs == 0 ? from : (from / kMinuteMs + 1) * kMinuteMs;
  if (has_to) {
    const std::int64_t floor = to / kMinuteMs * kMinuteMs;
    s.last_bucket = to % kMinuteMs == kMinuteMs - 1 ? floor : floor - kMinuteMs;
  }
  if (has_from && has_to && *s.last_bucket < *s.first_bucket) {
    s.whole_from_raw = true;
    s.first_bucket.reset();
    s.last_bucket.reset();
    return s;
  }
  if (has_from && from < *s.first_bucket) s.head = std::pair{from, *s.first_bucket - 1};
  if (has_to && to >= *s.last_bucket + kMinuteMs) s.tail = std::pair{*s.last_bucket + kMinuteMs, to};
  return s;
}

std::optional<RecentActivity> AnalyticsStore::load_all_recent_activity(const fs::path& data_dir) {
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return std::nullopt;
  return load_activity(**conn, {}, kCachedActivityLimit, kCachedActivityLimit, "tools_json");
}

std::optional<RecentActivity> AnalyticsStore::load_recent_activity(const fs::path& data_dir,
                                                                   const AnalyticsQueryFilter& filter,
                                                                   std::size_t call_limit, std::size_t task_limit) {
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return std::nullopt;
  return load_activity(**conn, filter, call_limit, task_limit, "tools_json");
}

std::optional<RecentActivity> AnalyticsStore::cached_recent_activity(const fs::path& data_dir,
                                                                     const AnalyticsQueryFilter& filter,
                                                                     std::size_t call_limit, std::size_t task_limit) {
  constexpr std::string_view kSummary = "COALESCE(tools_summary_json, tools_json)";
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return std::nullopt;
  if (call_limit > kCachedActivityLimit || task_limit > kCachedActivityLimit)
    return load_activity(**conn, filter, call_limit, task_limit, kSummary);
  const std::string path = conn->path();
  const FileSignature sig = signature_of(path);
  {
    std::lock_guard lock(activity_mutex());
    if (auto it = activity_cache().find(path); it != activity_cache().end() && it->second.signature == sig)
      return filter_activity(it->second.activity, filter, call_limit, task_limit);
  }
  std::int64_t calls = 0, tasks = 0;
  try {
    auto s = (*conn)->prepare("SELECT (SELECT COUNT(*) FROM recent_calls), (SELECT COUNT(*) FROM task_tool_records)");
    if (!s.step()) return std::nullopt;
    calls = s.get<std::int64_t>(0);
    tasks = s.get<std::int64_t>(1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (calls > static_cast<std::int64_t>(kCachedActivityLimit) || tasks > static_cast<std::int64_t>(kCachedActivityLimit))
    return load_activity(**conn, filter, call_limit, task_limit, kSummary);
  auto all = load_activity(**conn, {}, kCachedActivityLimit, kCachedActivityLimit, kSummary);
  if (!all) return std::nullopt;
  RecentActivity answer = filter_activity(*all, filter, call_limit, task_limit);
  {
    std::lock_guard lock(activity_mutex());
    activity_cache()[path] = ActivityCacheEntry{sig, std::move(*all)};
  }
  return answer;
}

std::optional<std::vector<AnalyticsCallRecord>> AnalyticsStore::list_recent_calls_only(
    const fs::path& data_dir, const AnalyticsQueryFilter& filter, std::size_t limit) {
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return std::nullopt;
  try {
    return list_recent_calls(**conn, filter, limit, "'[]'");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<UsageRollupRow>> AnalyticsStore::usage_totals(const fs::path& data_dir,
                                                                        const AnalyticsQueryFilter& filter) {
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return std::nullopt;
  const CacheUsageCounts metadata = scan_cache_usage_counts(data_dir);
  Connection& c = **conn;
  std::map<RowKey, UsageRollupRow> rows;
  try {
    for (const RangePart& part : range_parts(filter.from_ms, filter.to_ms)) {
      Where w = time_where(part.time_column(), part.from, part.to);
      add_dimensions(w, filter);
      const std::string sql =
          part.totals
              ? "SELECT provider_name,model_id,category,agent_id,MAX(agent_name),outcome,purpose,SUM(request_count),"
                "SUM(input_tokens),SUM(output_tokens),SUM(thinking_tokens),SUM(MAX(duration_ms_sum,0)),"
                "SUM(tool_call_count),SUM(system_tokens),SUM(history_tokens),SUM(tool_tokens),SUM(reference_tokens),"
                "SUM(current_user_tokens) FROM usage_rollup_1m "
              : "SELECT provider_name,model_id,category,agent_id,MAX(agent_name),outcome,purpose,COUNT(*),"
                "SUM(input_tokens),SUM(output_tokens),SUM(thinking_tokens),SUM(MAX(duration_ms,0)),"
                "SUM(tool_call_count),SUM(system_tokens),SUM(history_tokens),SUM(tool_tokens),SUM(reference_tokens),"
                "SUM(current_user_tokens) FROM recent_calls ";
      auto s = c.prepare(sql + w.clause() + " GROUP BY 1,2,3,4,6,7");
      bind_params(s, w.binds);
      while (s.step()) {
        RowKey key{s.get<std::string>(0), s.get<std::string>(1), s.get<std::string>(2),
                   s.get<std::string>(3), s.get<std::string>(5), s.get<std::string>(6)};
        auto [it, fresh] = rows.try_emplace(key);
        UsageRollupRow& r = it->second;
        if (fresh) std::tie(r.provider_name, r.model_id, r.category, r.agent_id, r.outcome, r.purpose) = key;
        if (r.agent_name.empty()) r.agent_name = s.get<std::optional<std::string>>(4).value_or("");
        auto u = [&](int col) { return non_negative(s.get<std::optional<std::int64_t>>(col).value_or(0)); };
        r.request_count = sat_add(r.request_count, u(7));
        r.input_tokens = sat_add(r.input_tokens, u(8));
        r.output_tokens = sat_add(r.output_tokens, u(9));
        r.thinking_tokens = sat_add(r.thinking_tokens, u(10));
        r.duration_ms_sum = sat_add_i(r.duration_ms_sum, s.get<std::optional<std::int64_t>>(11).value_or(0));
        r.tool_call_count = sat_add(r.tool_call_count, u(12));
        r.system_tokens = sat_add(r.system_tokens, u(13));
        r.history_tokens = sat_add(r.history_tokens, u(14));
        r.tool_tokens = sat_add(r.tool_tokens, u(15));
        r.reference_tokens = sat_add(r.reference_tokens, u(16));
        r.current_user_tokens = sat_add(r.current_user_tokens, u(17));
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const CallCacheStatistics stats = call_cache_statistics(c, filter_where(filter), metadata);
  std::vector<UsageRollupRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) {
    auto it = stats.by_key.find(key);
    row.cache = statistics_or_none(it == stats.by_key.end() ? nullptr : &it->second);
    auto z = stats.zero_token_calls.find(key);
    const std::uint64_t zero = z == stats.zero_token_calls.end() ? 0 : z->second;
    row.requests_with_tokens = row.request_count > zero ? row.request_count - zero : 0;
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::vector<HourlyUsagePoint>> AnalyticsStore::hourly_usage_series(const fs::path& data_dir,
                                                                                 const AnalyticsQueryFilter& filter) {
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return std::nullopt;
  const CacheUsageCounts metadata = scan_cache_usage_counts(data_dir);
  Connection& c = **conn;
  std::map<std::int64_t, HourlyUsagePoint> points;
  try {
    for (const RangePart& part : range_parts(filter.from_ms, filter.to_ms)) {
      Where w = time_where(part.time_column(), part.from, part.to);
      add_dimensions(w, filter);
      const std::string bucket = part.time_column();
      const std::string sql =
          part.totals
              ? "SELECT " + bucket + " - ((" + bucket + " % 3600000 + 3600000) % 3600000) AS hour_ms,SUM(request_count),"
                "SUM(CASE WHEN outcome='success' THEN request_count ELSE 0 END),SUM(CASE WHEN outcome='error' THEN "
                "request_count ELSE 0 END),SUM(input_tokens),SUM(output_tokens),SUM(thinking_tokens),"
                "SUM(MAX(duration_ms_sum,0)) FROM usage_rollup_1m "
              : "SELECT timestamp_unix_ms - ((timestamp_unix_ms % 3600000 + 3600000) % 3600000) AS hour_ms,COUNT(*),"
                "SUM(CASE WHEN outcome='success' THEN 1 ELSE 0 END),SUM(CASE WHEN outcome='error' THEN 1 ELSE 0 END),"
                "SUM(input_tokens),SUM(output_tokens),SUM(thinking_tokens),SUM(MAX(duration_ms,0)) FROM recent_calls ";
      auto s = c.prepare(sql + w.clause() + " GROUP BY hour_ms");
      bind_params(s, w.binds);
      while (s.step()) {
        const std::int64_t hour = s.get<std::int64_t>(0);
        HourlyUsagePoint& p = points[hour];
        p.hour_ms = hour;
        auto u = [&](int col) { return non_negative(s.get<std::optional<std::int64_t>>(col).value_or(0)); };
        p.request_count = sat_add(p.request_count, u(1));
        p.success_count = sat_add(p.success_count, u(2));
        p.error_count = sat_add(p.error_count, u(3));
        p.input_tokens = sat_add(p.input_tokens, u(4));
        p.output_tokens = sat_add(p.output_tokens, u(5));
        p.thinking_tokens = sat_add(p.thinking_tokens, u(6));
        p.duration_ms_sum = sat_add_i(p.duration_ms_sum, s.get<std::optional<std::int64_t>>(7).value_or(0));
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const CallCacheStatistics stats = call_cache_statistics(c, filter_where(filter), metadata);
  std::vector<HourlyUsagePoint> out;
  for (auto& [hour, p] : points) {
    auto it = stats.by_hour.find(hour);
    p.cache = statistics_or_none(it == stats.by_hour.end() ? nullptr : &it->second);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::vector<ToolTotalRow>> AnalyticsStore::tool_totals(const fs::path& data_dir, std::int64_t from,
                                                                     std::int64_t to,
                                                                     const std::optional<std::string>& agent_id) {
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return std::nullopt;
  Connection& c = **conn;
  const auto agent = trimmed(agent_id);
  std::map<std::pair<std::string, std::string>, ToolTotalRow> rows;
  auto merge = [&](const std::string& tool, const std::string& agent_of, const std::string& agent_name,
                   std::uint64_t successes, std::uint64_t failures, std::int64_t duration, const std::string& error,
                   const std::string& evidence, std::int64_t at) {
    if (is_synthetic_analytics_call(tool, agent_of)) return;
    auto [it, fresh] = rows.try_emplace({tool, agent_of});
    ToolTotalRow& r = it->second;
    if (fresh) {
      r.tool_name = tool;
      r.agent_id = agent_of;
      r.last_timestamp_ms = INT64_MIN;
    }
    if (r.agent_name.empty()) r.agent_name = agent_name;
    r.successes = sat_add(r.successes, successes);
    r.failures = sat_add(r.failures, failures);
    r.duration_ms_sum = sat_add_i(r.duration_ms_sum, std::max<std::int64_t>(duration, 0));
    if (at >= r.last_timestamp_ms) {
      r.last_timestamp_ms = at;
      if (!error.empty()) r.last_error = error;
      if (!evidence.empty()) r.last_evidence = evidence;
    }
  };
  try {
    for (const RangePart& part : range_parts(from, to)) {
      if (part.totals) {
        Where w = time_where("bucket_1m_ms", part.from, part.to);
        if (agent) w.add("agent_id = ?", *agent);
        auto s = c.prepare(
            "SELECT tool_name,agent_id,MAX(agent_name),SUM(CASE WHEN success=1 THEN call_count ELSE 0 END),"
            "SUM(CASE WHEN success=0 THEN call_count ELSE 0 END),SUM(MAX(duration_ms_sum,0)),COALESCE(SUBSTR(MAX("
            "CASE WHEN last_error IS NOT NULL AND last_error != '' THEN printf('%016d|', MAX(last_timestamp_ms,0)) || "
            "last_error END), 18), ''),COALESCE(SUBSTR(MAX(CASE WHEN last_evidence IS NOT NULL AND last_evidence != "
            "'' THEN printf('%016d|', MAX(last_timestamp_ms,0)) || last_evidence END), 18), ''),"
            "MAX(last_timestamp_ms) FROM tool_rollup_1m " +
            w.clause() + " GROUP BY 1,2");
        bind_params(s, w.binds);
        while (s.step()) {
          merge(s.get<std::string>(0), s.get<std::string>(1), s.get<std::optional<std::string>>(2).value_or(""),
                non_negative(s.get<std::int64_t>(3)), non_negative(s.get<std::int64_t>(4)), s.get<std::int64_t>(5),
                s.get<std::string>(6), s.get<std::string>(7), s.get<std::int64_t>(8));
        }
        continue;
      }
      Where w = time_where("timestamp_unix_ms", part.from, part.to);
      w.conditions.push_back("tool_call_count > 0");
      if (agent) w.add("agent_id = ?", *agent);
      auto s = c.prepare("SELECT tools_json FROM recent_calls " + w.clause());
      bind_params(s, w.binds);
      while (s.step()) {
        std::vector<AnalyticsToolCallRecord> tools;
        try {
          tools = parse_tool_call_records(s.get<std::string_view>(0));
        } catch (const std::exception&) {
          continue;
        }
        for (const auto& t : tools) {
          if (!t.counted || (agent && t.agent_id != *agent)) continue;
          merge(t.tool_name, t.agent_id, t.agent_name, t.success ? 1 : 0, t.success ? 0 : 1, t.duration_ms, t.error,
                t.evidence, t.timestamp_unix_ms);
        }
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<ToolTotalRow> out;
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

std::optional<UsageDimensions> AnalyticsStore::usage_dimensions(const fs::path& data_dir) {
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return std::nullopt;
  std::set<std::string> providers;
  std::set<UsageDimensions::Model> models;
  std::set<std::pair<std::string, std::string>> agents;  // (agent id, agent name)
  try {
    auto s = (*conn)->prepare("SELECT DISTINCT provider_name, model_id, category, agent_id, agent_name FROM usage_rollup_1m");
    while (s.step()) {
      std::string provider = s.get<std::string>(0), model = s.get<std::string>(1);
      if (is_synthetic_analytics_call(provider, model)) continue;
      if (!provider.empty()) providers.insert(provider);
      if (!provider.empty() && !model.empty()) models.insert({provider, model, s.get<std::string>(2)});
      agents.emplace(s.get<std::string>(3), s.get<std::string>(4));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  UsageDimensions d;
  d.providers.assign(providers.begin(), providers.end());
  d.models.assign(models.begin(), models.end());
  d.agents.assign(agents.begin(), agents.end());
  return d;
}

}  // namespace vq::analytics
