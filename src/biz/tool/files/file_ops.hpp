#pragma once
// The file tools' dispatcher and the operations it sends calls to. A call is one job on the
// blocking pool: the tool id, copies of the roots and the argument object. Each operation
// validates its own arguments and resolves its own paths.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/tool/tool_output.hpp"

namespace vq::tool::files {

// Accepted by the dispatcher and the schema builder besides the canonical ids.
inline constexpr std::string_view kFileReadAlias = "@velquine.core:file.read";
inline constexpr std::string_view kFileBatchWriteAlias = "@velquine.core:file.batch_write";
inline constexpr std::string_view kFilePatchAlias = "@velquine.core:file.patch";

// The roots one file tool instance may touch.
struct FileRoots {
  std::filesystem::path workspace_root;
  std::vector<std::filesystem::path> read_roots;  // empty for the mutating tools
  std::optional<std::filesystem::path> shared_asset_dir;
};

struct FileJob {
  std::string tool_id;
  FileRoots roots;
  nlohmann::json arguments;
};

// Sends the job to the operation of its tool id; any other id fails with
// "Error: Operator '<id>' is not supported for file resource.". Blocking.
ToolOutput dispatch_file_job(const FileJob& job);

// The refusal of an id the file tools do not serve.
ToolOutput unsupported_operator(std::string_view tool_id);

// ---- operations (blocking) ----
// file.hash_read / file.read: validates `path`, resolves it for reading, reads it.
ToolOutput run_read(const FileJob& job);
// file.write / file.batch_write.
ToolOutput run_write(const FileJob& job);
// file.hash_patch / file.patch.
ToolOutput run_patch(const FileJob& job);
// file.delete, file.list, file.grep.
ToolOutput run_delete(const FileJob& job);
ToolOutput run_list(const FileJob& job);
ToolOutput run_grep(const FileJob& job);
// feedback, capability.propose.
ToolOutput run_feedback(const FileJob& job);
ToolOutput run_capability_proposal(const FileJob& job);
// The lock every read-change-write of one feedback or proposal list holds, by the list file's
// path: one per list, never one for all.
std::mutex& feedback_list_lock(const std::filesystem::path& file);

// The target texts a mutating call names (trimmed, blank ones skipped); none for the others.
std::vector<std::string> mutation_targets(std::string_view tool_id, const nlohmann::json& arguments);

}  // namespace vq::tool::files
