#include "biz/tool/registry_tool_executor.hpp"

namespace vq::tool {

rt::Task<ToolOutput> RegistryToolExecutor::execute_once(std::string tool_name, nlohmann::json arguments) {
  // The tool stays in this frame while its execute runs.
  SharedTool tool = resolve_builtin_tool(*registry_, tool_name).tool;
  co_return co_await tool->execute(std::move(arguments));
}

rt::Task<ToolStream> RegistryToolExecutor::execute_streaming(std::string tool_name, nlohmann::json arguments) {
  SharedTool tool = resolve_builtin_tool(*registry_, tool_name).tool;
  std::unique_ptr<ToolTextStream> texts = co_await tool->call(std::move(arguments));
  auto [tx, rx] = rt::mpsc::unbounded_channel<ToolStreamItem>();
  // The tools' text streams hold their texts already; the sender goes with this frame, which
  // ends the stream after the last text.
  while (auto text = texts->next()) {
    if (!tx.send(ToolStreamItem::frame(std::move(*text)))) break;
  }
  co_return std::move(rx);
}

}  // namespace vq::tool
