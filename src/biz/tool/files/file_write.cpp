// Writing one or several files. Not built yet: answers as an unsupported operator.
#include "biz/tool/files/file_ops.hpp"

namespace vq::tool::files {

ToolOutput run_write(const FileJob& job) { return unsupported_operator(job.tool_id); }

}  // namespace vq::tool::files
