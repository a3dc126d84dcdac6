// Writing one file, or a batch of files applied all or nothing.
#include <system_error>

#include "biz/tool/files/file_args.hpp"
#include "biz/tool/files/file_ops.hpp"
#include "biz/tool/files/hash_lines.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "biz/tool/files/verified_write.hpp"
#include "common/util/digest.hpp"
#include "common/util/os_error.hpp"

namespace vq::tool::files {

using nlohmann::json;

namespace {

namespace fs = std::filesystem;

const json* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

ToolOutput missing_content() { return file_failure("Error: Missing required parameter 'content'."); }

// One element of a batch, checked before anything is written.
struct BatchEntry {
  fs::path resolved;
  std::optional<FileBackup> backup;  // none: the file did not exist
};

// Puts an element back as it was before the batch: its old bytes, or no file.
std::optional<std::string> roll_back(const BatchEntry& entry) {
  if (entry.backup) return restore_file_verified(entry.resolved, *entry.backup);
  std::error_code ec;
  fs::remove(entry.resolved, ec);
  // A path whose folder is now a file cannot exist either: gone is gone.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return os_error_text(ec);
  return std::nullopt;
}

// The single-file write; a batch runs it again for each element, which re-checks it.
ToolOutput write_single(const json& args, const FileRoots& roots) {
  auto path = required_path(args);
  if (auto* refused = std::get_if<ToolOutput>(&path)) return std::move(*refused);
  const std::string& requested = std::get<std::string>(path);
  const json* content = string_member(args, "content");
  if (content == nullptr) return missing_content();
  PathResolution resolved = resolve_write_path(roots.workspace_root, roots.shared_asset_dir, requested);
  if (!resolved) return file_failure(std::move(resolved.message));
  const fs::path& target = *resolved.path;
  std::error_code ec;
  if (fs::is_directory(target, ec)) return file_failure("Error: '" + requested + "' is a directory.");
  fs::create_directories(target.parent_path(), ec);
  if (ec) return file_failure("Error: failed to create parent directories (" + os_error_text(ec) + ").");
  VerifiedWrite done = write_file_verified(target, content->get_ref<const std::string&>());
  if (!done) return file_failure("Error: failed to write '" + requested + "' (" + done.error + ").");
  const std::string& bytes = *done.bytes;
  return file_success({{"path", display_tool_path(roots.workspace_root, roots.shared_asset_dir, target)},
                       {"bytes_written", bytes.size()},
                       {"total_lines", split_lines(bytes).size()},
                       {"sha256", sha256_hex(bytes)},
                       {"verified_on_disk", true}});
}

ToolOutput write_batch(const FileJob& job) {
  const json& files = job.arguments["files"];
  if (!files.is_array()) return file_failure("Error: Missing required array parameter 'files'.");
  const FileRoots& roots = job.roots;

  std::vector<BatchEntry> entries;
  entries.reserve(files.size());
  for (const json& element : files) {
    auto path = required_path(element);
    if (auto* refused = std::get_if<ToolOutput>(&path)) return std::move(*refused);
    const std::string& requested = std::get<std::string>(path);
    if (string_member(element, "content") == nullptr) return missing_content();
    PathResolution resolved = resolve_write_path(roots.workspace_root, roots.shared_asset_dir, requested);
    if (!resolved) return file_failure(std::move(resolved.message));
    for (const BatchEntry& earlier : entries) {
      if (earlier.resolved == *resolved.path)
        return file_failure("Error: Duplicate batch target '" + requested + "'.");
    }
    // The old file stays on disk, held open; a FIFO or device is refused here, never waited on.
    auto backup = back_up_file(*resolved.path);
    if (auto* ec = std::get_if<std::error_code>(&backup))
      return file_failure("Error: failed to back up '" + requested + "' (" + os_error_text(*ec) + ").");
    entries.push_back({*std::move(resolved.path), std::get<std::optional<FileBackup>>(std::move(backup))});
  }

  json written = json::array();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ToolOutput one = write_single(files[i], roots);
    if (one.ok) {
      total += one.value["bytes_written"].get<std::uint64_t>();
      written.push_back(std::move(one.value));
      continue;
    }
    json errors = json::array();
    for (std::size_t k = i + 1; k-- > 0;) {
      if (auto error = roll_back(entries[k])) {
        errors.push_back({{"path", display_tool_path(roots.workspace_root, roots.shared_asset_dir, entries[k].resolved)},
                          {"error", *std::move(error)}});
      }
    }
    const bool clean = errors.empty();
    return tool_output_error(one.message.value_or("Error: batch write failed."),
                             {{"rolled_back", clean}, {"rollback_errors", std::move(errors)}});
  }
  return file_success({{"files_written", entries.size()},
                       {"total_bytes_written", total},
                       {"files", std::move(written)},
                       {"verified_on_disk", true}});
}

}  // namespace

ToolOutput run_write(const FileJob& job) {
  if (job.arguments.is_object() && job.arguments.contains("files")) return write_batch(job);
  return write_single(job.arguments, job.roots);
}

}  // namespace vq::tool::files
