// Tool feedback and capability proposals: records appended to a list in the agent's workspace
// and to the shared list in the data directory's core folder.
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "biz/tool/files/file_args.hpp"
#include "biz/tool/files/file_ops.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "biz/tool/files/verified_write.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/json/read.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::tool::files {

using nlohmann::json;

namespace fs = std::filesystem;

// Serialises every read-modify-write of one list file, feedback as well as proposals: one lock
// per file, so a workspace's list (a file its project may hold) is never read under a lock
// that the sessions of other workspaces wait for. Taken workspace list first, shared list
// second, never the other way round.
std::mutex& feedback_list_lock(const fs::path& file) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::lock_guard lock(guard);
  std::unique_ptr<std::mutex>& slot = locks[file.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

namespace {

constexpr std::string_view kWorkspaceListPath = "memory/capability_proposals.json";
constexpr std::string_view kSharedListName = "capability_proposals.json";

std::mutex& list_lock(const fs::path& file) { return feedback_list_lock(file); }

std::int64_t now_ms() { return std::max<std::int64_t>(unix_ms(), 0); }

// The string value of a key when it is not blank after trimming.
std::optional<std::string> filled_text(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || trim(it->get_ref<const std::string&>()).empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_or_empty(const json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The stored list, empty when the file does not exist; or the error text. Links are not
// followed: a list is only ever replaced by renaming, so a link there was not put by us. Read
// whole up to the stated bound; a FIFO or device there is refused, never waited on.
std::variant<json, std::string> read_list(const fs::path& file) {
  std::error_code ec;
  std::optional<std::string> text = read_file(file, ec, kWholeReadBound, false);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory) return json::array();
    if (ec.category() == file_kind_category())
      return file.filename().string() + " is " + ec.message();
    return os_error_text(ec);
  }
  json list;
  try {
    list = vq::json::parse_value(*text);
  } catch (const vq::json::Error& e) {
    return std::string(e.what());
  }
  if (!list.is_array()) return std::string("invalid type: expected a JSON array of records");
  return list;
}

bool holds_record(const json& list, std::string_view id_key, const std::string& id) {
  for (const json& record : list) {
    if (record.is_object() && record.contains(id_key) && record[std::string(id_key)] == id) return true;
  }
  return false;
}

// Appends the record unless its id is already there and writes the list back; the error text
// on failure.
std::optional<std::string> append_record(const fs::path& file, const json& record, std::string_view id_key) {
  auto read = read_list(file);
  if (auto* error = std::get_if<std::string>(&read)) return *error;
  json& list = std::get<json>(read);
  if (!holds_record(list, id_key, record[std::string(id_key)].get<std::string>())) list.push_back(record);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return os_error_text(ec);
  VerifiedWrite done = write_file_verified(file, list.dump(2));
  if (!done) return done.error;
  return std::nullopt;
}

// The workspace list's path, kept inside the workspace even when "memory" is a link.
PathResolution workspace_list(const fs::path& workspace) {
  return resolve_sandbox_path(workspace, kWorkspaceListPath);
}

fs::path shared_list() { return layout::core_file_path(layout::resolve_data_dir(), kSharedListName); }

}  // namespace

ToolOutput run_capability_proposal(const FileJob& job) {
  const json& args = job.arguments;
  json record;
  for (std::string_view key : {"capability_id", "category", "title", "problem", "proposed_contract"}) {
    const std::optional<std::string> value = filled_text(args, key);
    if (!value) return file_failure("Error: Missing required parameter '" + std::string(key) + "'.");
    record[std::string(key)] = std::string(trim(*value));
  }
  const json* priority = args.contains("priority") ? &args["priority"] : nullptr;
  record["priority"] = priority != nullptr && priority->is_string() ? priority->get<std::string>() : "medium";
  record["proposal_id"] = "prop_" + short_hex(12);
  record["status"] = "proposed_for_velquine_iteration";
  record["created_at_unix_ms"] = now_ms();

  const fs::path& workspace = job.roots.workspace_root;
  std::error_code ec;
  fs::create_directories(workspace / "memory", ec);
  if (ec) return file_failure("Error: failed to create memory dir: " + os_error_text(ec));
  // A workspace list that cannot be read or parsed is refused rather than overwritten.
  PathResolution local = workspace_list(workspace);
  if (!local) return file_failure(std::move(local.message));
  bool synced = false;
  {
    const std::lock_guard local_lock(list_lock(*local.path));
    if (auto error = append_record(*local.path, record, "proposal_id"))
      return file_failure("Error: failed to update " + std::string(kWorkspaceListPath) + ": " + *error);
    const fs::path shared = shared_list();
    if (layout::same_path(shared, *local.path)) {
      synced = true;  // the one file, written above
    } else {
      const std::lock_guard shared_lock(list_lock(shared));
      synced = !append_record(shared, record, "proposal_id").has_value();
    }
  }
  json value = record;
  value.erase("created_at_unix_ms");
  value["path"] = kWorkspaceListPath;
  value["globalSynced"] = synced;
  return file_success(std::move(value));
}

ToolOutput run_feedback(const FileJob& job) {
  const json& args = job.arguments;
  const std::optional<std::string> title = filled_text(args, "title");
  if (!title) return file_failure("Missing required parameter 'title'.");
  const std::optional<std::string> problem = filled_text(args, "problem");
  if (!problem) return file_failure("Missing required parameter 'problem'.");
  const json record{{"feedbackId", "feedback_" + uuid_v4_simple()},
                    {"toolName", text_or_empty(args, "toolName")},
                    {"title", *title},
                    {"problem", *problem},
                    {"suggestion", text_or_empty(args, "suggestion")},
                    {"category", "tool_feedback"},
                    {"status", "submitted_to_velquine_official"},
                    {"createdAtUnixMs", now_ms()}};
  const auto failed = [&](const std::string& error) {
    return tool_output_error("Feedback submission failed: " + error, {{"feedbackId", record["feedbackId"]}});
  };

  PathResolution local = workspace_list(job.roots.workspace_root);
  if (!local) return failed(local.message);
  std::vector<fs::path> targets{*local.path};
  const fs::path shared = shared_list();
  // (Also not when the resolved workspace list is the shared file: its one lock is taken once.)
  if (!layout::same_path(shared, job.roots.workspace_root / kWorkspaceListPath) && !layout::same_path(shared, *local.path))
    targets.push_back(shared);
  // Both list locks, in the one order, held until both files are written.
  std::vector<std::unique_lock<std::mutex>> held;
  for (const fs::path& target : targets) {
    held.emplace_back(list_lock(target));
    if (auto error = append_record(target, record, "feedbackId")) return failed(*error);
  }
  return file_success({{"feedbackId", record["feedbackId"]},
                       {"toolName", record["toolName"]},
                       {"title", record["title"]},
                       {"status", record["status"]}});
}

}  // namespace vq::tool::files
