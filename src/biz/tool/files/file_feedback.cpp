// Tool feedback and capability proposals. Not built yet: each answers as an unsupported operator.
#include "biz/tool/files/file_ops.hpp"

namespace vq::tool::files {

ToolOutput run_feedback(const FileJob& job) { return unsupported_operator(job.tool_id); }

ToolOutput run_capability_proposal(const FileJob& job) { return unsupported_operator(job.tool_id); }

}  // namespace vq::tool::files
