#include "biz/tool/core_tools.hpp"

#include "domain/tool/tool_ids.hpp"

namespace vq::tool {

using nlohmann::json;

// ---- shell.run ----

std::shared_ptr<const ShellRunTool> ShellRunTool::with_task_runtime(
    std::shared_ptr<TaskRuntimeHandle> task_runtime) const {
  ShellToolState state = state_;
  state.task_runtime = std::move(task_runtime);
  return std::make_shared<const ShellRunTool>(std::move(state));
}

std::shared_ptr<const ShellRunTool> ShellRunTool::with_task_store(std::shared_ptr<tasks::TaskStore> store) const {
  ShellToolState state = state_;
  state.task_store = std::move(store);
  return std::make_shared<const ShellRunTool>(std::move(state));
}

std::shared_ptr<const ShellRunTool> ShellRunTool::with_call_context(ToolCallContext context) const {
  ShellToolState state = state_;
  state.call_context = std::move(context);
  return std::make_shared<const ShellRunTool>(std::move(state));
}

// name, definition and execute: shell/shell_tool.cpp.

// ---- http.search and jev.decide ----

std::shared_ptr<const DriverRoutedTool> DriverRoutedTool::with_driver_executor(
    std::shared_ptr<provider::ProviderDriverExecutor> executor) const {
  ProviderToolHandles handles = handles_;
  handles.driver_executor = std::move(executor);
  return std::make_shared<const DriverRoutedTool>(kind_, std::move(handles));
}

std::string_view DriverRoutedTool::name() const {
  return kind_ == Kind::search ? core_tool_id::kHttpSearch : core_tool_id::kJevDecide;
}

ToolDefinition DriverRoutedTool::definition() const {
  if (kind_ == Kind::search) {
    return {std::string(core_tool_id::kHttpSearch),
            "Search the web and return source citations. The configured search category resolves one provider "
            "instance, model and wire protocol per call, and the installed provider driver executes the search "
            "protocol. Host does no vendor HTTP.",
            json{{"type", "object"},
                 {"properties",
                  {{"query", {{"type", "string"}, {"description", "Non-empty web search query."}}},
                   {"max_results",
                    {{"type", "integer"},
                     {"minimum", 1},
                     {"maximum", 10},
                     {"description", "Maximum results, default 5."}}}}},
                 {"required", json::array({"query"})},
                 {"additionalProperties", false}}};
  }
  return {std::string(core_tool_id::kJevDecide),
          "Execute a fast System-One structured decision through the configured decision model. The decision "
          "category resolves one provider instance, model and wire protocol per call, and the installed provider "
          "driver executes the protocol.",
          json{{"type", "object"},
               {"required", json::array({"state", "questions"})},
               {"properties",
                {{"state", json::object()}, {"questions", {{"type", "object"}}}, {"assets", {{"type", "object"}}}}},
               {"additionalProperties", false}}};
}

}  // namespace vq::tool
