#include "biz/tool/registry_tool_executor.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "domain/extension/extension_tool_id.hpp"

namespace vq::tool {

namespace {

// A registered tool by its id; a bare name (a provider driver names the tools of its own
// extension so) finds the first tool whose own bare name is one of its accepted variants.
SharedTool resolve_tool(const CoreToolRegistry& registry, const std::string& name) {
  try {
    return resolve_builtin_tool(registry, name).tool;
  } catch (const Error&) {
    if (name.find(':') != std::string::npos) throw;
    const std::vector<std::string> variants = extension::tool_name_variants(name);
    for (SharedTool& tool : registry.tools()) {
      const std::string_view id = tool->name();
      const auto colon = id.rfind(':');
      if (colon == std::string_view::npos) continue;
      const std::string bare = ascii_lower(id.substr(colon + 1));
      if (std::find(variants.begin(), variants.end(), bare) != variants.end()) return std::move(tool);
    }
    throw;
  }
}

}  // namespace

rt::Task<ToolOutput> RegistryToolExecutor::execute_once(std::string tool_name, nlohmann::json arguments) {
  // The tool stays in this frame while its execute runs.
  SharedTool tool = resolve_tool(*registry_, tool_name);
  co_return co_await tool->execute(std::move(arguments));
}

rt::Task<ToolStream> RegistryToolExecutor::execute_streaming(std::string tool_name, nlohmann::json arguments) {
  SharedTool tool = resolve_tool(*registry_, tool_name);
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
