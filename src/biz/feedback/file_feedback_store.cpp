#include "biz/feedback/file_feedback_store.hpp"

#include "biz/feedback/feedback_list_file.hpp"
#include "common/fs/file_lock.hpp"
#include "common/fs/json_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace vq::feedback {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kFileName = "capability_proposals.json";

fs::path core_file(const fs::path& data_dir) { return layout::core_dir(data_dir) / std::string(kFileName); }

std::optional<std::string> trimmed_text(const json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  std::string text(trim(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

bool fits_int64(const json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

bool text_or_null(const json& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() || it->is_null() || it->is_string();
}

// The list item of a valid entry, none for a malformed one.
std::optional<json> list_item(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto created = entry.find("createdAtUnixMs");
  if (created == entry.end() || !fits_int64(*created)) return std::nullopt;
  for (const char* key : {"feedbackId", "status", "resolution", "category", "title", "toolName", "problem"})
    if (!text_or_null(entry, key)) return std::nullopt;
  json item = {{"createdAtUnixMs", *created}};
  const std::pair<const char*, const char*> copies[] = {{"feedbackId", "feedbackId"}, {"status", "status"},
                                                        {"resolution", "resolution"}, {"category", "category"},
                                                        {"title", "summary"},         {"toolName", "tool"},
                                                        {"problem", "error"}};
  for (const auto& [from, to] : copies)
    if (const auto it = entry.find(from); it != entry.end() && it->is_string()) item[to] = *it;
  if (const auto it = entry.find("resolvedAtUnixMs"); it != entry.end() && fits_int64(*it)) item["resolvedAtUnixMs"] = *it;
  return item;
}

// A feedback array of a file; none when missing, unreadable or not an array.
std::optional<json> read_array(const fs::path& file) {
  std::error_code ec;
  const auto text = read_feedback_list_text(file, ec);
  if (!text) return std::nullopt;
  json value = vq::json::parse_value_or_discarded(*text);
  if (!value.is_array()) return std::nullopt;
  return value;
}

void write_array(const fs::path& file, const json& entries) {
  try {
    write_json_file_atomically(file, entries);
  } catch (const std::exception& e) {
    throw ToolFeedbackError(500, std::string("[STORAGE] ") + e.what());
  }
}

std::int64_t first_positive(const json& entry) {
  for (const char* key : {"createdAtUnixMs", "created_at_unix_ms", "resolvedAtUnixMs", "resolved_at_unix_ms"}) {
    const auto it = entry.find(key);
    if (it != entry.end() && fits_int64(*it) && it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
  }
  return 0;
}

// Resolves every element whose effective id is `id`; true when one had it.
bool resolve_in(json& entries, const std::string& id, const std::string& resolution, std::int64_t now) {
  const auto ids = effective_feedback_ids(entries);
  bool matched = false;
  for (std::size_t pos = 0; pos < ids.size(); ++pos) {
    if (ids[pos] != id) continue;
    matched = true;
    json& entry = entries[pos];
    if (!entry.is_object()) continue;
    if (!trimmed_text(entry, "feedbackId")) entry["feedbackId"] = id;
    entry["status"] = "resolved";
    entry["resolution"] = resolution;
    entry["resolvedAtUnixMs"] = now;
  }
  return matched;
}

json copied_or_null(const json& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() ? json(nullptr) : *it;
}

}  // namespace

json ToolFeedbackService::resolve_feedback(const std::string&, const std::string&) {
  throw ToolFeedbackError(503, "[UNAVAILABLE] feedback resolution is not available");
}

std::vector<fs::path> feedback_source_files(const fs::path& data_dir) {
  std::vector<fs::path> files{core_file(data_dir)};
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "agents", ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path() / "workspace" / "memory" / std::string(kFileName));
    files.push_back(it->path() / "memory" / std::string(kFileName));
  }
  return files;
}

std::vector<std::string> effective_feedback_ids(const json& entries) {
  std::set<std::string> taken;
  for (const auto& e : entries)
    if (auto id = trimmed_text(e, "feedbackId")) taken.insert(*id);
  std::vector<std::string> ids;
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    const json& e = entries[pos];
    std::optional<std::string> id = trimmed_text(e, "feedbackId");
    if (!id) id = trimmed_text(e, "proposal_id");
    if (!id) id = trimmed_text(e, "proposalId");
    if (!id) {
      const std::string base = "legacy-" + std::to_string(pos);
      id = base;
      for (std::size_t n = 1; taken.contains(*id); ++n) id = base + "-" + std::to_string(n);
    }
    taken.insert(*id);
    ids.push_back(std::move(*id));
  }
  return ids;
}

FileFeedbackService::FileFeedbackService(fs::path data_dir, Snapshot snapshot, std::function<void()> resolved)
    : data_dir_(std::move(data_dir)), snapshot_(std::move(snapshot)), resolved_(std::move(resolved)) {}

json FileFeedbackService::list_tool_feedback(std::size_t limit) {
  const fs::path file = core_file(data_dir_);
  const std::string shown = file.string();
  std::error_code ec;
  const auto text = read_feedback_list_text(file, ec);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory)
      return json{{"items", json::array()}, {"skippedMalformed", 0}, {"total", 0}};
    throw ToolFeedbackError(500, "[STORAGE] failed to read " + shown + ": " + os_error_text(ec));
  }
  if (trim(*text).empty()) throw ToolFeedbackError(500, "[INVALID_ARGUMENT] failed to parse " + shown + ": empty file");
  json entries;
  try {
    entries = vq::json::parse_value(*text);
  } catch (const std::exception& e) {
    throw ToolFeedbackError(500, "[INVALID_ARGUMENT] failed to parse " + shown + ": " + e.what());
  }
  if (!entries.is_array()) throw ToolFeedbackError(500, "[INVALID_ARGUMENT] " + shown + " is not a feedback array");
  std::vector<json> items;
  std::uint64_t skipped = 0;
  for (const auto& e : entries) {
    if (auto item = list_item(e)) {
      items.push_back(std::move(*item));
    } else {
      ++skipped;
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    return a["createdAtUnixMs"].get<std::int64_t>() > b["createdAtUnixMs"].get<std::int64_t>();
  });
  const std::size_t total = items.size();
  if (items.size() > limit) items.resize(limit);
  return json{{"items", std::move(items)}, {"skippedMalformed", skipped}, {"total", total}};
}

json FileFeedbackService::resolve_feedback(const std::string& feedback_id, const std::string& resolution) {
  const std::vector<json> snapshot = snapshot_ ? snapshot_() : std::vector<json>{};
  const std::string id(trim(feedback_id));
  const std::string text(trim(resolution));
  if (id.empty()) throw ToolFeedbackError(400, "[INVALID_ARGUMENT] feedbackId must not be empty");
  if (text.empty()) throw ToolFeedbackError(400, "[INVALID_ARGUMENT] resolution must not be empty");
  const std::int64_t now = unix_ms();

  // Each list is read, changed and written back under its FileLock, the lock the feedback tools
  // hold while they append: a resolution never writes back a copy made before an entry was filed.
  bool resolved = false;
  for (const fs::path& file : feedback_source_files(data_dir_)) {
    const FileLock lock(file);
    auto entries = read_array(file);
    if (!entries || !resolve_in(*entries, id, text, now)) continue;
    write_array(file, *entries);
    resolved = true;
  }

  if (!resolved) {
    const json* found = nullptr;
    for (const auto& e : snapshot)
      if (trimmed_text(e, "feedbackId") == id) {
        found = &e;
        break;
      }
    if (!found) throw ToolFeedbackError(404, "[NOT_FOUND] feedback entry not found");
    json entry = {{"feedbackId", id},
                  {"toolName", copied_or_null(*found, "toolName")},
                  {"title", copied_or_null(*found, "title")},
                  {"problem", copied_or_null(*found, "problem")},
                  {"suggestion", copied_or_null(*found, "suggestion")},
                  {"category", copied_or_null(*found, "category")},
                  {"createdAtUnixMs", first_positive(*found)},
                  {"status", "resolved"},
                  {"resolution", text},
                  {"resolvedAtUnixMs", now}};
    const fs::path core = core_file(data_dir_);
    const FileLock lock(core);
    json entries = json::array();
    std::error_code ec;
    if (const auto content = read_feedback_list_text(core, ec)) {
      try {
        entries = vq::json::parse_value(*content);
        if (!entries.is_array()) throw std::runtime_error("not an array");
      } catch (const std::exception& e) {
        throw ToolFeedbackError(500, "[STORAGE] " + core.string() + " is not a valid JSON array: " + e.what());
      }
    } else if (ec != std::errc::no_such_file_or_directory) {
      throw ToolFeedbackError(500, "[STORAGE] " + os_error_text(ec));
    }
    // A resolution of the same id that ran meanwhile has copied it in already: resolved there,
    // not copied twice.
    if (!resolve_in(entries, id, text, now)) entries.push_back(std::move(entry));
    write_array(core, entries);
  }

  if (resolved_) resolved_();
  log::info("velquined_biz::usage_analytics::feedback", "UsageAnalytics|resolve_feedback|FEEDBACK_RESOLVED|feedbackId=" + id +
                                                  "|resolvedAtUnixMs=" + std::to_string(now));
  return json{{"feedbackId", id}, {"status", "resolved"}, {"resolvedAtUnixMs", now}};
}

}  // namespace vq::feedback
