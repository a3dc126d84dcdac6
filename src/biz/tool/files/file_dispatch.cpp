#include "biz/tool/files/file_args.hpp"
#include "biz/tool/files/file_ops.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_ids.hpp"

namespace vq::tool::files {

using nlohmann::json;
namespace ids = core_tool_id;

ToolOutput unsupported_operator(std::string_view tool_id) {
  return file_failure("Error: Operator '" + std::string(tool_id) + "' is not supported for file resource.");
}

ToolOutput dispatch_file_job(const FileJob& job) {
  const std::string_view id = job.tool_id;
  if (id == ids::kFileHashRead || id == kFileReadAlias) return run_read(job);
  if (id == ids::kFileWrite || id == kFileBatchWriteAlias) return run_write(job);
  if (id == ids::kFileHashPatch || id == kFilePatchAlias) return run_patch(job);
  if (id == ids::kFileDelete) return run_delete(job);
  if (id == ids::kFileList) return run_list(job);
  if (id == ids::kFileGrep) return run_grep(job);
  if (id == ids::kCapabilityPropose) return run_capability_proposal(job);
  if (id == ids::kFeedback) return run_feedback(job);
  return unsupported_operator(id);
}

std::vector<std::string> mutation_targets(std::string_view id, const json& arguments) {
  std::vector<const json*> texts;
  const auto path_of = [&](const json& object) {
    if (!object.is_object()) return;
    if (auto it = object.find("path"); it != object.end()) texts.push_back(&*it);
  };
  if (id == ids::kFileWrite || id == kFileBatchWriteAlias) {
    const json* files = arguments.is_object() && arguments.contains("files") ? &arguments["files"] : nullptr;
    if (files != nullptr && files->is_array()) {
      for (const json& element : *files) path_of(element);
    } else {
      path_of(arguments);
    }
  } else if (id == ids::kFileHashPatch || id == kFilePatchAlias || id == ids::kFileDelete) {
    path_of(arguments);
  } else if (id == ids::kFeedback || id == ids::kCapabilityPropose) {
    // Their workspace list, so a file tool's write of it and their append wait for each other.
    return {"memory/capability_proposals.json"};
  }
  std::vector<std::string> targets;
  for (const json* text : texts) {
    if (!text->is_string()) continue;
    const std::string_view trimmed = trim(text->get_ref<const std::string&>());
    if (!trimmed.empty()) targets.emplace_back(trimmed);
  }
  return targets;
}

}  // namespace vq::tool::files
