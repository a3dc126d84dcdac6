#include "biz/extension/space_tool_service.hpp"

#include "biz/chat/space_tool_provider.hpp"
#include "biz/extension/dynamic_loader.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "domain/tool/tool_ids.hpp"

#include <chrono>

namespace vq::extension {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "velquined_open::http_adapter";
constexpr auto kHostToolLimit = std::chrono::seconds(120);

services::ToolResult tool_result_of(const ToolOutput& output) {
  services::ToolResult result;
  result.success = output.ok;
  if (!output.value.is_null()) result.output = output.value;
  if (!output.ok) result.error_message = output.message.value_or("tool execution failed");
  return result;
}

rt::Task<services::ToolResult> run_host_tool(tool::SharedTool host, std::string name, json arguments) {
  log::info(kLogTarget, "tool|run_ui_tool|Start", {{"event", "tool.host.invoke"}, {"tool", name}});
  std::optional<ToolOutput> output;
  std::string failure;
  try {
    auto run = host->execute(std::move(arguments));
    output = co_await rt::timeout(kHostToolLimit, std::move(run));
    if (!output) failure = "[TIMEOUT] host tool '" + name + "' exceeded the 120s execution limit";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::warn(kLogTarget, "tool|run_ui_tool|Fail", {{"event", "tool.host.invoke"}, {"tool", name}, {"error", failure}});
    throw Error(failure);
  }
  log::info(kLogTarget, "tool|run_ui_tool|Success",
            {{"event", "tool.host.invoke"}, {"tool", name}, {"success", output->ok}});
  co_return tool_result_of(*output);
}

}  // namespace

json SpaceToolService::list_tool_definitions(std::optional<std::string> space_id) {
  json out = json::array();
  const auto provider = spaces_ ? chat::resolve_tool_provider(*spaces_, space_id, chat::ToolScopeUse::list) : nullptr;
  if (!provider) return out;
  for (const ToolDefinition& def : provider->definitions())
    out.push_back({{"name", def.name}, {"description", def.description}, {"parametersSchema", def.parametersSchema}});
  return out;
}

rt::Task<services::ToolResult> SpaceToolService::tool_host_invoke(std::string name, json arguments,
                                                                  std::optional<std::string> space_id) {
  if (auto host = loader_ ? loader_->find_connector_host_tool(name) : nullptr) {
    co_return co_await run_host_tool(std::move(host), std::move(name), std::move(arguments));
  }
  // Building the provider reads settings and prepares the workspace: off the runtime threads.
  auto build = [spaces = spaces_, space_id]() -> chat::SpaceToolProvider {
    return spaces ? chat::resolve_tool_provider(*spaces, space_id, chat::ToolScopeUse::run) : nullptr;
  };
  const chat::SpaceToolProvider provider = co_await rt::spawn_blocking(std::move(build));
  if (!provider) throw Error("[UNAVAILABLE] no tool provider for this space");
  if (provider->requires_trusted_session(name)) {
    co_return tool_result_of(tool_output_error(
        "[UNAUTHENTICATED] tool requires a trusted session; direct tool RPC cannot submit", json::object()));
  }
  ToolOutput output;
  try {
    // The registry applies the tool's time limit and answers a time-out as a failed output.
    auto run = provider->execute(name, std::move(arguments));
    output = co_await std::move(run);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "direct tool execution failed", {{"tool", name}, {"error", e.what()}});
    output = tool_output_error("tool execution failed", json{{"code", "TOOL_FAILED"}});
  }
  co_return tool_result_of(output);
}

}  // namespace vq::extension
