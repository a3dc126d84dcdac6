// Deleting, listing and searching files. Not built yet: each answers as an unsupported operator.
#include "biz/tool/files/file_ops.hpp"

namespace vq::tool::files {

ToolOutput run_delete(const FileJob& job) { return unsupported_operator(job.tool_id); }

ToolOutput run_list(const FileJob& job) { return unsupported_operator(job.tool_id); }

ToolOutput run_grep(const FileJob& job) { return unsupported_operator(job.tool_id); }

}  // namespace vq::tool::files
