#include "biz/usage_analytics/task_tool_records.hpp"

#include "biz/chat/turn_message.hpp"
#include "biz/usage_analytics/call_records.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "common/json/read.hpp"
#include "domain/tool/analytics_tool_names.hpp"
#include "common/fs/read_file.hpp"
#include "common/log/log.hpp"
#include "common/runtime/background_thread.hpp"
#include "common/util/unicode.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/task_records/task_files.hpp"
#include "infra/task_records/task_records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>
#include <sys/stat.h>

namespace vq::analytics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velquined_biz::usage_analytics::task_tool_records";
constexpr std::uint64_t kSchemaTokens = 96;
constexpr std::int64_t kDefaultDurationMs = 800;
constexpr std::int64_t kDeadlineCapMs = 1'800'000;
constexpr std::string_view kAssistantId = "assistant";
constexpr std::string_view kAssistantName = "专属助理";

std::optional<std::string> text_at(const json& task, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!task.contains(p)) return std::nullopt;
  const json& v = task.at(p);
  if (!v.is_string()) return std::nullopt;
  std::string t(trim(v.get<std::string>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// An error value as text: strings trimmed, objects by message or code, other values as JSON.
std::optional<std::string> rendered_error(const json& task, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!task.contains(p)) return std::nullopt;
  const json& v = task.at(p);
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return std::nullopt;
  if (v.is_string()) {
    std::string t(trim(v.get<std::string>()));
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  }
  if (v.is_object()) {
    for (const char* key : {"message", "code"})
      if (auto it = v.find(key); it != v.end() && it->is_string())
        if (auto t = trim(it->get_ref<const std::string&>()); !t.empty()) return std::string(t);
  }
  const std::string dumped = v.dump();
  return dumped.empty() ? std::nullopt : std::optional<std::string>(dumped);
}

// The task's own agent, else the agent bound to its session in a team, else the assistant.
std::pair<std::string, std::string> task_agent(const json& task, const std::string& session_id,
                                               const UsageAnalyticsCatalog& catalog) {
  std::optional<std::string> agent = text_at(task, "/origin/context/agentId");
  if (!agent)
    if (const std::string* bound = catalog.session_agent(session_id)) agent = *bound;
  if (!agent) return {std::string(kAssistantId), std::string(kAssistantName)};
  auto it = catalog.agents.find(*agent);
  return {*agent, it != catalog.agents.end() && !it->second.name.empty() ? it->second.name : *agent};
}

std::string status_of(const json& task) {
  auto it = task.find("status");
  return it != task.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stamp of the tasks folder at the last synchronisation, and the folders being synchronised.
// Never destroyed: a detached sync thread may still use them while the process exits.
struct SyncState {
  std::mutex mutex;
  std::condition_variable idle;
  std::set<std::string> in_flight;
  std::map<std::string, std::uint64_t> synced;
};
SyncState& sync_state() {
  static SyncState* state = new SyncState;
  return *state;
}

std::optional<std::pair<std::int64_t, std::int64_t>> folder_stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_size));
}

// The state of a tasks folder: its own stamp (tasks added or removed) and the stamp of every
// task.json in it, since a task is rewritten in place as it runs and ends without the folder
// changing. None when the folder is missing.
std::optional<std::uint64_t> tasks_stamp(const fs::path& tasks_dir) {
  const auto own = folder_stamp(tasks_dir);
  if (!own) return std::nullopt;
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> files;
  std::error_code ec;
  for (fs::directory_iterator it(tasks_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto stamp = folder_stamp(it->path() / "task.json").value_or(std::make_pair(0, 0));
    files.emplace_back(it->path().filename().string(), stamp.first, stamp.second);
  }
  std::sort(files.begin(), files.end());
  // FNV-1a over the stamps; only compared for equality within the process.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const void* data, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  };
  mix(&own->first, sizeof own->first);
  mix(&own->second, sizeof own->second);
  for (const auto& [name, time, size] : files) {
    mix(name.data(), name.size() + 1);
    mix(&time, sizeof time);
    mix(&size, sizeof size);
  }
  return h;
}

}  // namespace

std::optional<AnalyticsToolCallRecord> build_task_tool_record(const json& task, const UsageAnalyticsCatalog& catalog) {
  if (!task.is_object()) return std::nullopt;
  if (auto it = task.find("executorId"); it != task.end() && it->is_string() && it->get<std::string>() == "shell.live")
    return std::nullopt;
  if (auto it = task.find("executionMode"); it != task.end() && it->is_string()) {
    const std::string mode = it->get<std::string>();
    if (mode == "sync" || mode == "interactive") return std::nullopt;
  }
  const std::string status = status_of(task);
  if (status != "completed" && status != "failed" && status != "unknown") return std::nullopt;
  auto tool = task.find("toolId");
  if (tool == task.end() || !tool->is_string() || tool->get<std::string>().empty()) return std::nullopt;

  AnalyticsToolCallRecord r;
  auto id = task.find("taskId");
  r.id = id != task.end() && id->is_string() ? id->get<std::string>() : std::string("task");
  r.tool_name = canonical_analytics_tool_name(tool->get<std::string>());
  if (is_synthetic_analytics_call(r.tool_name, r.id)) return std::nullopt;
  r.session_id = text_at(task, "/origin/id").value_or("");
  std::tie(r.agent_id, r.agent_name) = task_agent(task, r.session_id, catalog);
  std::optional<std::string> error = text_at(task, "/error/message");
  if (!error) error = text_at(task, "/error/code");
  if (!error) error = rendered_error(task, "/result/error");
  if (!error) error = rendered_error(task, "/result/value/error");
  if (!error) error = text_at(task, "/error");
  r.error = error ? *error : (status == "completed" ? std::string() : status);
  r.success = status == "completed";
  r.counted = true;
  r.diagnostic_terminal = true;

  const auto start = first_integer_field(task, {"startedAtUnixMs", "createdAtUnixMs"});
  const auto finish = first_integer_field(task, {"finishedAtUnixMs", "updatedAtUnixMs"});
  r.timestamp_unix_ms = finish && *finish > 0 ? *finish : start.value_or(0);
  const std::int64_t s = start.value_or(0);
  const std::int64_t f = finish.value_or(s);
  r.duration_ms = f > s ? f - s : kDefaultDurationMs;
  if (const auto deadline = first_integer_field(task, {"deadlineUnixMs", "deadline_unix_ms"})) {
    const std::int64_t c = first_integer_field(task, {"createdAtUnixMs", "created_at_unix_ms"}).value_or(s);
    if (c < *deadline && *deadline < f) r.duration_ms = std::min(*deadline - c, kDeadlineCapMs);
  }

  if (auto input = task.find("input"); input != task.end()) r.evidence = input->dump();
  const std::uint64_t argument = chat::estimate_text_tokens(r.evidence);
  auto result = task.find("result");
  const std::uint64_t result_tokens =
      chat::estimate_text_tokens(result != task.end() && !result->is_null() ? result->dump() : r.error);
  r.schema_tokens = kSchemaTokens;
  r.argument_tokens = argument;
  r.result_tokens = result_tokens;
  r.context_tokens = argument + result_tokens + kSchemaTokens;
  return r;
}

namespace {

// Every task record of the tasks folder, in folder-name order, read as the task store reads
// one (at most 64 MiB, no link, linked task folders skipped); unreadable ones are skipped.
template <class F>
void for_each_task_record(const fs::path& data_dir, F&& f) {
  std::error_code ec;
  for (const fs::path& folder : tasks::task_folder_paths(data_dir, ec)) {
    std::error_code read_ec;
    auto text = tasks::read_task_folder_record(folder, read_ec);
    if (!text) continue;
    const json task = vq::json::parse_value_or_discarded(*text);
    if (!task.is_discarded()) f(task);
  }
}

std::optional<std::string> first_text_in(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys)
    if (auto it = object.find(key); it != object.end() && it->is_string())
      if (auto t = trim(it->get_ref<const std::string&>()); !t.empty()) return std::string(t);
  return std::nullopt;
}

const json& member_or_null(const json& task, const char* pointer) {
  static const json null_value;
  const json::json_pointer p(pointer);
  return task.contains(p) ? task.at(p) : null_value;
}

// The media kind of a generation tool ("image", "video", "audio", "music"); none otherwise.
std::optional<std::string> media_kind(const std::string& tool_id) {
  const auto at = tool_id.find_last_of(":/");
  const std::string_view last = std::string_view(tool_id).substr(at == std::string::npos ? 0 : at + 1);
  for (const char* kind : {"image", "video", "audio", "music"})
    if (last == std::string(kind) + ".generate") return std::string(kind);
  return std::nullopt;
}

// Provider and model of a media task: from its result, else its checkpoint, else its input's
// "provider/model" selection, else the default text model.
std::pair<std::string, std::string> media_model(const json& task, const UsageAnalyticsCatalog& catalog) {
  const json& value = member_or_null(task, "/result/value");
  const json& checkpoint = member_or_null(task, "/checkpoint");
  auto provider = first_text_in(value, {"providerInstanceId", "providerName"});
  if (!provider) provider = first_text_in(checkpoint, {"providerInstanceId", "providerName"});
  auto model = first_text_in(value, {"modelId"});
  if (!model) model = first_text_in(checkpoint, {"modelId"});
  if (provider && model) return {*provider, *model};
  const std::string selection = first_text_in(member_or_null(task, "/input"), {"model"}).value_or("");
  const auto slash = selection.find('/');
  const std::string p = slash == std::string::npos ? std::string() : selection.substr(0, slash);
  const std::string q = slash == std::string::npos ? selection : selection.substr(slash + 1);
  if (!provider) provider = !p.empty() && p != "group" ? p : catalog.default_text.provider;
  if (!model) model = !q.empty() ? q : catalog.default_text.model;
  return {*provider, *model};
}

}  // namespace

std::vector<AnalyticsToolCallRecord> collect_task_tool_records(const fs::path& data_dir,
                                                               const UsageAnalyticsCatalog& catalog) {
  std::vector<AnalyticsToolCallRecord> out;
  for_each_task_record(data_dir, [&](const json& task) {
    if (auto r = build_task_tool_record(task, catalog)) out.push_back(std::move(*r));
  });
  return out;
}

std::optional<AnalyticsCallRecord> build_media_call_record(const json& task, const UsageAnalyticsCatalog& catalog) {
  if (!task.is_object()) return std::nullopt;
  if (auto e = task.find("executorId"); e == task.end() || *e != "media") return std::nullopt;
  const auto tool = task.find("toolId");
  if (tool == task.end() || !tool->is_string()) return std::nullopt;
  const auto kind = media_kind(tool->get<std::string>());
  if (!kind) return std::nullopt;
  const std::string status = status_of(task);
  if (status != "completed" && status != "failed" && status != "unknown") return std::nullopt;

  AnalyticsCallRecord r;
  std::tie(r.provider_name, r.model_id) = media_model(task, catalog);
  if (is_synthetic_analytics_call(r.provider_name, r.model_id)) return std::nullopt;
  auto id = task.find("taskId");
  r.id = id != task.end() && id->is_string() ? id->get<std::string>() : std::string("media");
  r.category = *kind;
  r.purpose = *kind;
  r.session_id = text_at(task, "/origin/id").value_or("");
  std::tie(r.agent_id, r.agent_name) = task_agent(task, r.session_id, catalog);
  r.outcome = status == "completed" ? "success" : "error";
  const auto start = first_integer_field(task, {"startedAtUnixMs", "createdAtUnixMs"});
  const auto finish = first_integer_field(task, {"finishedAtUnixMs", "updatedAtUnixMs"});
  r.timestamp_unix_ms = finish && *finish > 0 ? *finish : start.value_or(0);
  const std::int64_t s = start.value_or(0), f = finish.value_or(s);
  r.duration_ms = f > s ? f - s : kDefaultDurationMs;
  return r;
}

std::vector<AnalyticsCallRecord> collect_task_media_call_records(const fs::path& data_dir,
                                                                 const UsageAnalyticsCatalog& catalog) {
  std::vector<AnalyticsCallRecord> out;
  for_each_task_record(data_dir, [&](const json& task) {
    if (auto r = build_media_call_record(task, catalog)) out.push_back(std::move(*r));
  });
  return out;
}

void mark_task_tools_synced(const fs::path& data_dir) {
  if (auto stamp = tasks_stamp(data_dir / "tasks")) {
    std::lock_guard lock(sync_state().mutex);
    sync_state().synced[data_dir.string()] = *stamp;
  }
}

void record_terminal_task_tool(const fs::path& data_dir, const json& task) {
  const auto dashboard = usage_dashboard_handle();
  if (dashboard) dashboard->observability_cache().mark_stale();
  const UsageAnalyticsCatalog catalog = load_usage_analytics_catalog(data_dir);
  if (auto record = build_task_tool_record(task, catalog)) {
    if (auto store = analytics_store_handle()) {
      try {
        store->upsert_task_tool_records(data_dir, {*record});
      } catch (const std::exception& e) {
        log::warn(kTarget, "failed to record terminal task tool", {{"error", e.what()}});
      }
    }
  }
  // Also without a record: a dashboard answer cached before the task ended is stale now.
  if (dashboard) dashboard->invalidate();
}

void record_terminal_task_tool(const fs::path& data_dir, const tasks::TaskRecord& record) {
  json task;
  try {
    task = vq::json::parse_value(tasks::encode_task_record(record));
  } catch (const std::exception& e) {
    log::warn(kTarget, "failed to record terminal task tool", {{"error", e.what()}});
  }
  record_terminal_task_tool(data_dir, task);
}

void sync_task_tool_records(const fs::path& data_dir) {
  if (!analytics_store_handle()) return;
  const auto stamp = tasks_stamp(data_dir / "tasks");
  if (!stamp) return;
  const std::string key = data_dir.string();
  {
    std::lock_guard lock(sync_state().mutex);
    if (sync_state().in_flight.count(key)) return;
    if (auto it = sync_state().synced.find(key); it != sync_state().synced.end() && it->second == *stamp) return;
    sync_state().in_flight.insert(key);
  }
  auto finish = [key, stamp = *stamp] {
    {
      std::lock_guard lock(sync_state().mutex);
      sync_state().in_flight.erase(key);
      sync_state().synced[key] = stamp;
    }
    sync_state().idle.notify_all();
  };
  auto job = [data_dir, finish] {
    const UsageAnalyticsCatalog catalog = load_usage_analytics_catalog(data_dir);
    try {
      const auto records = collect_task_tool_records(data_dir, catalog);
      if (auto store = analytics_store_handle(); store && !records.empty())
        store->upsert_task_tool_records(data_dir, records);
    } catch (const std::exception& e) {
      log::warn(kTarget, "failed to sync task tool records", {{"error", e.what()}});
    }
    // Media generations that ended since the first fill: a call is counted once however often
    // its id is written, so the whole list is written again.
    const auto media = collect_task_media_call_records(data_dir, catalog);
    if (auto store = analytics_store_handle(); store && !media.empty()) {
      std::string error;
      if (store->record_analytics_calls(data_dir, media, &error) != 0)
        log::warn(kTarget, "failed to sync media generation calls", {{"error", error}});
    }
    finish();
  };
  if (!rt::start_background_thread("velquine-tasksy", std::move(job))) {
    {
      std::lock_guard lock(sync_state().mutex);
      sync_state().in_flight.erase(key);
    }
    sync_state().idle.notify_all();
    log::warn(kTarget, "task tool sync thread could not start");
  }
}

std::vector<AnalyticsToolCallRecord> task_tool_records_for(const fs::path& data_dir, const UsageAnalyticsCatalog& catalog,
                                                           std::vector<AnalyticsToolCallRecord> stored) {
  auto store = analytics_store_handle();
  if (store && store->has_analytics_marker(data_dir, std::string(kDashboardBootstrapKey))) {
    sync_task_tool_records(data_dir);
    return stored;
  }
  std::error_code ec;
  if (stored.empty() && fs::exists(data_dir / "tasks", ec)) return collect_task_tool_records(data_dir, catalog);
  return stored;
}

void wait_task_tool_sync_idle() {
  std::unique_lock lock(sync_state().mutex);
  sync_state().idle.wait(lock, [] { return sync_state().in_flight.empty(); });
}

}  // namespace vq::analytics
