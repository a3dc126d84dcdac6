#include "infra/task_records/task_records.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"

namespace vq::tasks {

namespace stdfs = std::filesystem;

namespace {

// A record this large is not a task record; reading stops there.
constexpr std::size_t kMaxRecordBytes = 64u << 20;

bool is_task_id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> int_member(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace

stdfs::path tasks_dir(const stdfs::path& data_dir) { return data_dir / "tasks"; }

void validate_task_id(std::string_view task_id) {
  if (task_id.empty() || task_id.size() > 160 || !std::all_of(task_id.begin(), task_id.end(), is_task_id_char))
    fail("INVALID_ARGUMENT", "invalid task id '" + std::string(task_id) + "'");
}

stdfs::path task_dir_path(const stdfs::path& data_dir, std::string_view task_id) {
  validate_task_id(task_id);
  return tasks_dir(data_dir) / std::string(task_id);
}

std::optional<TaskRecord> parse_task_record(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto id = string_member(doc, "taskId");
  auto status = string_member(doc, "status");
  auto updated = int_member(doc, "updatedAtUnixMs");
  if (!id || !status || !updated) return std::nullopt;
  TaskRecord record;
  record.task_id = std::move(*id);
  record.status = std::move(*status);
  record.updated_at_unix_ms = *updated;
  const auto finished = doc.find("finishedAtUnixMs");
  if (finished != doc.end() && !finished->is_null()) {
    record.finished_at_unix_ms = int_member(doc, "finishedAtUnixMs");
    if (!record.finished_at_unix_ms) return std::nullopt;
  }
  return record;
}

std::vector<TaskRecord> list_task_records(const stdfs::path& data_dir) {
  const stdfs::path root = tasks_dir(data_dir);
  std::error_code ec;
  stdfs::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) throw Error("failed to list task records in " + root.string() + ": " + os_error_text(ec));
  std::vector<stdfs::path> folders;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !type_ec) folders.push_back(it->path());
  }
  if (ec) throw Error("failed to list task records in " + root.string() + ": " + os_error_text(ec));
  std::sort(folders.begin(), folders.end());
  std::vector<TaskRecord> records;
  for (const auto& folder : folders) {
    std::error_code read_ec;
    auto text = read_file(folder / "task.json", read_ec, kMaxRecordBytes);
    if (!text || text->size() > kMaxRecordBytes) continue;
    if (auto record = parse_task_record(*text)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace vq::tasks
