#include "biz/tool/registry_tool_executor.hpp"

namespace vq::tool {

rt::Task<ToolOutput> RegistryToolExecutor::execute_once(std::string tool_name, nlohmann::json arguments) {
  // The tool stays in this frame while its execute runs.
  SharedTool tool = resolve_builtin_tool(*registry_, tool_name).tool;
  co_return co_await tool->execute(std::move(arguments));
}

rt::Task<ToolStream> RegistryToolExecutor::execute_streaming(std::string tool_name, nlohmann::json arguments) {
  SharedTool tool = resolve_builtin_tool(*registry_, tool_name).tool;
  co_return co_await tool->stream(std::move(arguments));
}

}  // namespace vq::tool
