#include "biz/session_gc/data_dir_gc.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "biz/session_gc/gc_common.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "infra/sqlite_session_repository/gc.hpp"
#include "infra/task_records/task_records.hpp"

namespace vq::session_gc {

namespace stdfs = std::filesystem;

namespace {

using detail::age_ms;
using detail::kLogTarget;
using detail::regular_file_exists;

constexpr std::uint64_t kOrphanAttachmentAgeMs = 86'400'000;
constexpr std::uint64_t kExpiredTaskAgeMs = 604'800'000;
constexpr std::int64_t kTeamHistoryAgeMs = 2'592'000'000;

// A periodic run and one asked for over the API never work on the same files at once.
std::mutex g_run_mutex;

bool is_id_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool exists_no_follow(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec)) && !ec;
}

std::optional<struct stat> lstat_of(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::uint64_t size_of(const struct stat& st) noexcept { return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0; }

// Whether `folder`, with every link resolved, lies inside the data directory. Removals only
// happen below such folders, so a link planted in the data directory cannot point them elsewhere.
bool stays_inside(const stdfs::path& data_dir, const stdfs::path& folder) {
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(data_dir, ec);
  if (ec) return false;
  const stdfs::path real = stdfs::canonical(folder, ec);
  if (ec) return false;
  auto f = real.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == real.end() || *r != *f) return false;
  }
  return true;
}

void warn_outside(const stdfs::path& folder) {
  log::warn(kLogTarget, "gc skipped a folder that leads outside the data directory", {{"path", folder.string()}});
}

// Builds the set of attachment ids that session databases and team connector events mention.
// False when some database could not be read completely.
bool collect_referenced_attachments(const stdfs::path& data_dir, std::set<std::string>& ids) {
  bool complete = true;
  const session::TextSink sink = [&ids](std::string_view text) { collect_attachment_ids(text, ids); };
  for (const auto& agent : list_agents_with_session_db(data_dir)) {
    try {
      session::scan_session_db_attachment_texts(layout::agent_session_db_path(data_dir, agent).string(), sink);
    } catch (const std::exception& e) {
      complete = false;
      log::warn(kLogTarget, "failed to scan attachment refs", {{"agent_id", agent}, {"error", e.what()}});
    }
  }
  for (const auto& folder : layout::list_team_ids(data_dir)) {
    const stdfs::path db = layout::team_db_path(data_dir, folder.filename().string());
    if (regular_file_exists(db) && !session::scan_team_db_attachment_texts(db.string(), sink)) complete = false;
  }
  return complete;
}

struct AttachmentEntry {
  std::string id;
  bool metadata = false;  // ".<id>.json"
};

std::optional<AttachmentEntry> classify_attachment_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() > 1 + kSuffix.size() && name.front() == '.' && name.ends_with(kSuffix)) {
    const std::string_view middle = name.substr(1, name.size() - 1 - kSuffix.size());
    if (layout::is_attachment_id(middle)) return AttachmentEntry{std::string(middle), true};
  }
  if (layout::is_attachment_id(name)) return AttachmentEntry{std::string(name), false};
  return std::nullopt;
}

void sweep_orphan_attachments(const stdfs::path& data_dir, const std::set<std::string>& referenced,
                              std::int64_t now, bool dry_run, GcReport& report) {
  const stdfs::path folder = layout::attachments_dir(data_dir);
  if (!exists_no_follow(folder)) return;
  if (!stays_inside(data_dir, folder)) return warn_outside(folder);
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<stdfs::path> entries;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return;

  // A metadata file is accounted once, whether its data file or the file itself comes first,
  // so a dry run reports what a real run frees.
  std::set<std::string> metadata_seen;
  for (const auto& path : entries) {
    const std::string name = path.filename().string();
    if (!regular_file_exists(path) || !is_valid_utf8(name)) continue;
    const auto entry = classify_attachment_name(name);
    if (!entry || referenced.contains(entry->id)) continue;
    if (entry->metadata && metadata_seen.contains(entry->id)) continue;
    const auto st = lstat_of(path);
    if (!st || st->st_mtim.tv_sec < 0) continue;
    const std::int64_t modified_ms =
        static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st->st_mtim.tv_nsec) / 1'000'000;
    if (age_ms(now, modified_ms) <= kOrphanAttachmentAgeMs) continue;

    report.orphan_attachment_bytes_freed += size_of(*st);
    if (entry->metadata) {
      metadata_seen.insert(entry->id);
    } else {
      const stdfs::path metadata = folder / ("." + entry->id + ".json");
      if (!metadata_seen.contains(entry->id)) {
        metadata_seen.insert(entry->id);
        if (const auto mst = lstat_of(metadata)) {
          report.orphan_attachment_bytes_freed += size_of(*mst);
          std::error_code meta_ec;  // a metadata file that will not go is left behind
          if (!dry_run) stdfs::remove(metadata, meta_ec);
        }
      }
      ++report.orphan_attachments_removed;
    }
    if (dry_run) continue;
    std::error_code rm_ec;
    if (!stdfs::remove(path, rm_ec) && rm_ec) {
      log::warn(kLogTarget, "failed to remove orphan attachment",
                {{"path", path.string()}, {"error", os_error_text(rm_ec)}});
    }
  }
}

void remove_expired_tasks(const stdfs::path& data_dir, std::int64_t now, bool dry_run, GcReport& report) {
  std::vector<tasks::TaskFolderRecord> records;
  try {
    records = tasks::list_task_folders(data_dir);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "failed to list tasks during gc", {{"error", e.what()}});
    return;
  }
  std::optional<bool> tasks_dir_inside;
  for (const auto& [folder, record] : records) {
    if (!tasks::is_terminal(record.status)) continue;
    if (age_ms(now, record.finished_at_unix_ms.value_or(record.updated_at_unix_ms)) <= kExpiredTaskAgeMs) continue;
    // Only the folder the record was read from, and only when the record names it: a copied or
    // stray task.json must never take another task's folder with it.
    if (folder.filename() != record.task_id) continue;
    if (!tasks_dir_inside) {
      tasks_dir_inside = stays_inside(data_dir, tasks::tasks_dir(data_dir));
      if (!*tasks_dir_inside) warn_outside(tasks::tasks_dir(data_dir));
    }
    if (!*tasks_dir_inside) return;
    const std::uint64_t size = dir_size_bytes(folder);
    if (!dry_run) {
      // remove_all takes a link in place of the folder away as a link, never what it points to.
      std::error_code ec;
      stdfs::remove_all(folder, ec);
      if (ec) log::warn(kLogTarget, "failed to remove expired task", {{"path", folder.string()}, {"error", os_error_text(ec)}});
    }
    report.expired_task_bytes_freed += size;
    ++report.expired_tasks_removed;
  }
}

void prune_team_history(const stdfs::path& data_dir, const TeamSessionIndex& index, std::int64_t now, bool dry_run,
                        GcReport& report) {
  const std::int64_t cutoff = now - kTeamHistoryAgeMs;
  for (const auto& team : index.teams) {
    const std::string path = layout::team_db_path(data_dir, team).string();
    if (!regular_file_exists(path)) continue;
    std::optional<sqlite::PooledConnection> conn;
    try {
      conn.emplace(session::open_team_db(path, /*read_only=*/false));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "team history prune skipped", {{"path", path}, {"error", e.what()}});
      continue;
    }
    try {
      const auto pruned = session::prune_team_history(**conn, cutoff, dry_run);
      report.pruned_connector_events += pruned.connector_events;
      report.pruned_schedule_runs += pruned.schedule_runs;
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "failed to prune team history", {{"team_id", team}, {"error", e.what()}});
    }
  }
}

}  // namespace

nlohmann::ordered_json gc_report_json(const GcReport& r) {
  nlohmann::ordered_json out;
  out["dryRun"] = r.dry_run;
  out["linkedCleanup"] = r.linked_cleanup;
  out["agents"] = nlohmann::ordered_json::array();
  for (const auto& agent : r.agents) out["agents"].push_back(agent_gc_report_json(agent));
  out["prunedTeamSessionRefs"] = r.pruned_team_session_refs;
  out["prunedConnectorEvents"] = r.pruned_connector_events;
  out["prunedScheduleRuns"] = r.pruned_schedule_runs;
  out["orphanAttachmentsRemoved"] = r.orphan_attachments_removed;
  out["orphanAttachmentBytesFreed"] = r.orphan_attachment_bytes_freed;
  out["expiredTasksRemoved"] = r.expired_tasks_removed;
  out["expiredTaskBytesFreed"] = r.expired_task_bytes_freed;
  out["totalBytesFreed"] = r.total_bytes_freed;
  out["startedAtUnixMs"] = r.started_at_unix_ms;
  out["finishedAtUnixMs"] = r.finished_at_unix_ms;
  return out;
}

std::vector<std::string> list_agents_with_session_db(const stdfs::path& data_dir) {
  std::vector<std::string> agents;
  std::error_code ec;
  stdfs::directory_iterator it(layout::agents_dir(data_dir), ec);
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !layout::is_plain_segment(name)) continue;
    if (regular_file_exists(layout::agent_session_db_path(data_dir, name))) agents.push_back(std::move(name));
  }
  std::sort(agents.begin(), agents.end());
  return agents;
}

void collect_attachment_ids(std::string_view text, std::set<std::string>& ids) {
  constexpr std::string_view kPrefix = "att_";
  std::size_t from = 0;
  for (std::size_t p; (p = text.find(kPrefix, from)) != std::string_view::npos;) {
    std::size_t end = p + kPrefix.size();
    while (end < text.size() && is_id_byte(text[end])) ++end;
    const bool starts_id = p == 0 || !is_id_byte(text[p - 1]);
    const std::size_t length = end - p;
    if (starts_id && length >= 5 && length <= 80) ids.emplace(text.substr(p, length));
    from = end;
  }
}

std::uint64_t dir_size_bytes(const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(folder, ec)) || ec) return 0;
  std::uint64_t total = 0;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
  for (const stdfs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto st = lstat_of(it->path());
    if (st && !S_ISDIR(st->st_mode)) total += size_of(*st);
  }
  return total;
}

GcReport run_session_gc(const stdfs::path& data_dir, std::int64_t now, bool dry_run) {
  std::lock_guard lock(g_run_mutex);
  const TeamSessionIndex index = load_team_session_index(data_dir);
  GcReport report;
  report.dry_run = dry_run;
  report.started_at_unix_ms = now;

  std::uint64_t agent_bytes_freed = 0;
  for (const auto& agent : list_agents_with_session_db(data_dir)) {
    AgentGcReport agent_report = gc_session_storage(data_dir, agent, index, now, dry_run);
    report.pruned_team_session_refs += agent_report.pruned_team_session_refs;
    agent_bytes_freed += agent_report.bytes_freed;
    report.agents.push_back(std::move(agent_report));
  }

  std::set<std::string> referenced;
  if (collect_referenced_attachments(data_dir, referenced)) {
    sweep_orphan_attachments(data_dir, referenced, now, dry_run, report);
  } else {
    // An id missing from the set would make a file still in use look orphaned.
    log::warn(kLogTarget, "orphan attachment sweep skipped after an incomplete reference scan",
              {{"path", layout::attachments_dir(data_dir).string()}});
  }
  remove_expired_tasks(data_dir, now, dry_run, report);
  prune_team_history(data_dir, index, now, dry_run, report);

  report.total_bytes_freed =
      agent_bytes_freed + report.orphan_attachment_bytes_freed + report.expired_task_bytes_freed;
  report.finished_at_unix_ms = unix_ms();
  return report;
}

}  // namespace vq::session_gc
