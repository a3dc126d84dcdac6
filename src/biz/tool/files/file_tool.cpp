// The file tool object: its definition, and how a call becomes one blocking job, under the
// locks of the files it changes.
#include <exception>
#include <set>

#include "biz/tool/core_tools.hpp"
#include "biz/tool/files/file_args.hpp"
#include "biz/tool/files/file_ops.hpp"
#include "biz/tool/files/path_locks.hpp"
#include "biz/tool/files/sandbox_paths.hpp"

namespace vq::tool {

using nlohmann::json;

ToolDefinition FileTool::definition() const {
  return {config_.id, config_.description, files::file_tool_parameters_schema(config_.id)};
}

rt::Task<ToolOutput> FileTool::execute(json arguments) const {
  files::FileJob job{config_.id, {config_.workspace_root, config_.read_roots, config_.shared_asset_dir},
                     std::move(arguments)};
  // Targets that do not resolve take no lock: the operation reports the refusal itself.
  std::set<std::filesystem::path> targets;
  for (const std::string& text : files::mutation_targets(job.tool_id, job.arguments)) {
    auto resolved = files::resolve_write_path(job.roots.workspace_root, job.roots.shared_asset_dir, text);
    if (resolved) targets.insert(*std::move(resolved.path));
  }
  files::PathLocks locks = co_await files::lock_paths(std::move(targets));
  auto work = [job = std::move(job)] { return files::dispatch_file_job(job); };
  std::string failure;
  try {
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return tool_output_error("file tool task failed: " + failure, json::object());
}

}  // namespace vq::tool
