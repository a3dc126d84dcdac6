#pragma once
// The rows of the late Connect stage. The blocking bodies take the request JSON and the state
// and build the whole reply; the others run inside the stage.
#include <memory>
#include <nlohmann/json.hpp>

#include "open/http/connect/connect_dispatch.hpp"

namespace vq::http::late {

using nlohmann::json;
using StatePtr = std::shared_ptr<AppState>;

// Blocking bodies.
Response connect_list_tools(const json& request, const StatePtr& state);
Response connect_list_skills(const json& request, const StatePtr& state);
Response connect_get_skill_detail(const json& request, const StatePtr& state);
Response connect_get_vault_sync(const json& request, const StatePtr& state);
Response connect_push_vault_sync(const json& request, const StatePtr& state);
Response connect_list_extensions(const json& request, const StatePtr& state);
Response connect_list_bundles(const json& request, const StatePtr& state);
Response connect_load_extension(const json& request, const StatePtr& state);
Response connect_unload_extension(const json& request, const StatePtr& state);
Response connect_delete_extension(const json& request, const StatePtr& state);

// Rows awaited within the stage.
rt::Task<Response> connect_run_tool(ConnectRequest req);
rt::Task<Response> connect_list_mcp_servers(ConnectRequest req);
rt::Task<Response> connect_register_mcp_server(ConnectRequest req);
rt::Task<Response> connect_remove_mcp_server(ConnectRequest req);
rt::Task<Response> connect_browser_session_status(ConnectRequest req);
rt::Task<Response> connect_list_browser_targets(ConnectRequest req);

// Placeholders: nothing is installed, removed or toggled.
Response connect_install_skill(const json& request);
Response connect_install_tool_module(const json& request);

}  // namespace vq::http::late
