#pragma once
// Direct tool use for RPC callers: the tool definitions of a space and one tool run outside a
// chat turn (extension host tools first, then the space's tool provider).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/runtime/runtime.hpp"

namespace vq::services {

struct ToolResult {
  bool success = false;
  std::optional<nlohmann::json> output;
  std::optional<std::string> error_message;
};

class ToolService {
 public:
  virtual ~ToolService() = default;
  // The `ToolDefinition` objects of the space's tool provider (a JSON array). Blocking; throws
  // vq::Error.
  virtual nlohmann::json list_tool_definitions(std::optional<std::string> space_id) = 0;
  // Runs one tool; a failed tool is a ToolResult with `success` false, a failure of the
  // machinery is thrown as vq::Error.
  virtual rt::Task<ToolResult> tool_host_invoke(std::string name, nlohmann::json arguments,
                                                std::optional<std::string> space_id) = 0;
};

}  // namespace vq::services
