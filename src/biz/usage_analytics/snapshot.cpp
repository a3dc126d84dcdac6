// Building the analytics snapshot from the database's recent activity or straight from disk,
// and cutting it to a query.
#include "biz/usage_analytics/snapshot.hpp"
#include "common/json/read.hpp"

#include <map>

#include "biz/usage_analytics/call_records.hpp"
#include "biz/usage_analytics/task_tool_records.hpp"
#include "domain/tool/analytics_tool_names.hpp"
#include "common/util/unicode.hpp"
#include "infra/analytics_store/session_scan.hpp"

namespace vq::analytics {
namespace {

namespace fs = std::filesystem;
using provider::UsageQuery;

std::int64_t bound(const std::optional<std::uint64_t>& v) {
  if (!v) return 0;
  return *v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*v);
}

bool in_window(std::int64_t t, const UsageQuery& q) {
  const std::int64_t from = bound(q.from_unix_ms), to = bound(q.to_unix_ms);
  return (from <= 0 || t >= from) && (to <= 0 || t <= to);
}

bool satisfies(const std::optional<std::string>& filter, const std::string& value) {
  if (!filter) return true;
  const std::string_view t = trim(*filter);
  return t.empty() || t == value;
}

}  // namespace

bool call_matches_query(const AnalyticsCallRecord& c, const UsageQuery& q) {
  return in_window(c.timestamp_unix_ms, q) && satisfies(q.provider, c.provider_name) && satisfies(q.model, c.model_id) &&
         satisfies(q.outcome, c.outcome) && satisfies(q.category, c.category) && satisfies(q.agent, c.agent_id) &&
         satisfies(q.purpose, c.purpose);
}

std::shared_ptr<const SnapshotSource> load_snapshot_source(const fs::path& d,
                                                           std::shared_ptr<const UsageAnalyticsCatalog> catalog,
                                                           const std::optional<HeldCoverage>& held,
                                                           std::uint64_t signature_hash,
                                                           std::optional<HeldCoverage>* obtained) {
  auto s = std::make_shared<SnapshotSource>();
  s->catalog = std::move(catalog);
  auto store = analytics_store_handle();
  std::vector<AnalyticsToolCallRecord> stored;
  if (auto activity = store ? store->load_all_recent_activity(d) : std::nullopt) {
    s->calls = std::move(activity->calls);
    stored = std::move(activity->task_tools);
  } else {
    s->calls = collect_session_call_records(scan_session_databases(d), *s->catalog);
    for (auto& media : collect_task_media_call_records(d, *s->catalog)) s->calls.push_back(std::move(media));
  }
  s->proposals = load_feedback_entries(d);
  s->task_tools = task_tool_records_for(d, *s->catalog, std::move(stored));

  std::set<std::string> providers, models;
  std::map<std::string, std::string> agents;
  bool any_cache_report = false;
  for (const auto& c : s->calls) {
    if (!c.provider_name.empty()) providers.insert(c.provider_name);
    if (!c.model_id.empty()) models.insert(c.model_id);
    if (!c.agent_id.empty()) agents.try_emplace(c.agent_id, c.agent_name);
    any_cache_report |= c.cache.has_value();
  }
  s->providers.assign(providers.begin(), providers.end());
  s->models.assign(models.begin(), models.end());
  for (const auto& [id, name] : agents) s->agents.push_back({{"id", id}, {"name", name}});
  s->skills = collect_skill_usages(s->calls, *s->catalog);
  for (const auto& t : s->task_tools) s->async_ids.insert(t.id);
  if (!any_cache_report) return s;
  if (held && held->map && held->signature_hash == signature_hash) {
    s->coverage = held->map;
    return s;
  }
  auto scanned = std::make_shared<const CacheUsageCounts>(store ? store->scan_cache_usage_counts(d) : CacheUsageCounts{});
  s->coverage = scanned;
  if (obtained) *obtained = HeldCoverage{std::move(scanned), signature_hash};
  return s;
}

AnalyticsSnapshot cut_snapshot(std::shared_ptr<const SnapshotSource> source, const UsageQuery& q) {
  AnalyticsSnapshot out;
  std::set<std::string_view> call_ids;
  for (const auto& c : source->calls)
    if (call_matches_query(c, q)) {
      out.calls.push_back(c);
      call_ids.insert(c.id);
    }
  std::vector<AnalyticsToolCallRecord> task_tools;
  for (const auto& t : source->task_tools)
    if (in_window(t.timestamp_unix_ms, q) && satisfies(q.agent, t.agent_id)) task_tools.push_back(t);
  out.tool_calls = collect_window_tool_calls(out.calls, task_tools);
  for (const auto& u : source->skills) {
    if (!in_window(u.timestamp_unix_ms, q) || !satisfies(q.agent, u.agent_id)) continue;
    const std::string suffix = ":" + u.skill_id;
    if (u.id.size() <= suffix.size() || !u.id.ends_with(suffix)) continue;
    if (call_ids.contains(std::string_view(u.id).substr(0, u.id.size() - suffix.size()))) out.skills.push_back(u);
  }
  out.feedback = build_feedback_list(*source->proposals, out.calls);
  out.source = std::move(source);
  return out;
}

namespace {

// The task id a tool call's evidence names, when its text mentions one.
std::optional<std::string> claimed_task_id(std::string_view evidence) {
  if (evidence.find("taskId") == std::string_view::npos && evidence.find("task_id") == std::string_view::npos &&
      evidence.find("execId") == std::string_view::npos && evidence.find("exec_id") == std::string_view::npos)
    return std::nullopt;
  const nlohmann::json v = vq::json::parse_value_or_discarded(evidence);
  if (!v.is_object()) return std::nullopt;
  for (const char* key : {"taskId", "task_id", "execId", "exec_id"})
    if (auto it = v.find(key); it != v.end() && it->is_string()) return it->get<std::string>();
  for (const char* pointer : {"/taskRef/id", "/task_ref/id", "/result/taskId", "/result/execId", "/output/taskId"}) {
    const nlohmann::json::json_pointer p(pointer);
    if (v.contains(p) && v.at(p).is_string()) return v.at(p).get<std::string>();
  }
  return std::nullopt;
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

std::vector<AnalyticsToolCallRecord> collect_window_tool_calls(const std::vector<AnalyticsCallRecord>& calls,
                                                               const std::vector<AnalyticsToolCallRecord>& task_tools) {
  std::map<std::string_view, std::size_t> by_id;
  std::map<std::pair<std::string_view, std::string>, std::vector<std::size_t>> media_by_session;
  for (std::size_t i = 0; i < task_tools.size(); ++i) {
    by_id.try_emplace(task_tools[i].id, i);
    if (is_media_generation_tool(task_tools[i].tool_name))
      media_by_session[{task_tools[i].session_id, canonical_analytics_tool_name(task_tools[i].tool_name)}].push_back(i);
  }
  std::vector<bool> taken(task_tools.size(), false);
  std::vector<AnalyticsToolCallRecord> out;
  for (const auto& c : calls)
    for (const auto& t : c.tools) {
      if (!t.counted) continue;
      std::optional<std::size_t> task;
      if (const auto id = claimed_task_id(t.evidence)) {
        if (auto it = by_id.find(*id); it != by_id.end() && !taken[it->second]) task = it->second;
      }
      if (!task && is_media_generation_tool(t.tool_name)) {
        auto it = media_by_session.find({t.session_id, canonical_analytics_tool_name(t.tool_name)});
        if (it != media_by_session.end())
          for (std::size_t i : it->second)
            if (!taken[i] && (!task || distance(task_tools[i].timestamp_unix_ms, t.timestamp_unix_ms) <
                                           distance(task_tools[*task].timestamp_unix_ms, t.timestamp_unix_ms)))
              task = i;
      }
      if (task) {
        taken[*task] = true;
        out.push_back(task_tools[*task]);
      } else {
        out.push_back(t);
      }
    }
  for (std::size_t i = 0; i < task_tools.size(); ++i)
    if (!taken[i]) out.push_back(task_tools[i]);
  return out;
}

}  // namespace vq::analytics
