#pragma once
// The handlers of the Connect method table (methods.cpp), one file per resource. Async
// handlers take the whole call; blocking ones take the request and the state and run on the
// blocking pool. A service that is not running answers as an empty one where the method has
// no failure form, else through that form.
#include "common/runtime/runtime.hpp"
#include "open/http/connect/methods.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vq {
class ModelSettingsRepository;
}

namespace vq::http {

// Empties the process-wide snapshot that serves repeated space settings reads for 500 ms.
void clear_settings_snapshot_cache();
// The one write of root settings that Connect and RPC share: the keys of `patch` change, every
// other setting stays, and the snapshot is cleared. Blocking; throws the repository's failure
// ("SPACE_SETTINGS_INVALID_ARGUMENT: ..." for input it refuses, with nothing changed).
nlohmann::json merge_space_settings(ModelSettingsRepository& settings, const nlohmann::json& patch);

namespace connect_methods {

using nlohmann::json;
using StatePtr = std::shared_ptr<AppState>;

// The request string `names` parsed as JSON, else a copy of the whole request.
json parsed_member_or_request(const json& request, std::initializer_list<std::string_view> names);
std::optional<std::string> project_id_of(const json& request);
std::string session_id_of(const json& request);
// 400 "invalid_argument" with `message`.
Response invalid_argument(std::string_view message);
// The member `key` of an object, else null.
json member_or_null(const json& value, const char* key);

// settings.cpp: space capabilities, daemon information, the space and category settings, the
// settings migration, mobile pairing and vault sync.
rt::Task<Response> space_capabilities(ConnectRequest req);
rt::Task<Response> daemon_info(ConnectRequest req);
rt::Task<Response> get_space_settings(ConnectRequest req);
rt::Task<Response> get_category_settings(ConnectRequest req);
rt::Task<Response> save_category_settings(ConnectRequest req);
rt::Task<Response> update_space_settings(ConnectRequest req);
rt::Task<Response> save_space_settings(ConnectRequest req);
rt::Task<Response> migrate_settings(ConnectRequest req);
rt::Task<Response> pairing_status(ConnectRequest req);
rt::Task<Response> pairing_code(ConnectRequest req);
Response get_vault_sync(const json& request, const StatePtr& state);
Response push_vault_sync(const json& request, const StatePtr& state);

// providers.cpp: the provider instances.
rt::Task<Response> upsert_provider(ConnectRequest req);
rt::Task<Response> test_provider(ConnectRequest req);
rt::Task<Response> delete_provider(ConnectRequest req);
rt::Task<Response> toggle_provider(ConnectRequest req);
rt::Task<Response> set_provider_proxy(ConnectRequest req);
rt::Task<Response> list_providers(ConnectRequest req);

// sessions.cpp: sessions, their history, stopping and steering a running turn.
rt::Task<Response> list_sessions(ConnectRequest req);
rt::Task<Response> create_session(ConnectRequest req);
rt::Task<Response> session_history(ConnectRequest req);
rt::Task<Response> delete_session(ConnectRequest req);
rt::Task<Response> stop_chat(ConnectRequest req);
rt::Task<Response> steer_chat(ConnectRequest req);

// approvals.cpp: the tool calls waiting for the user's consent.
rt::Task<Response> get_pending_approvals(ConnectRequest req);
rt::Task<Response> list_pending_approvals(ConnectRequest req);
rt::Task<Response> resolve_approval(ConnectRequest req);

// models.cpp: capabilities, context preview, usage and catalogue, answered by the model
// catalogue. The capability and preview methods are flagged `model_target`.
// The model target of a request; none when it names nothing. Throws vq::Error for a malformed
// target.
std::optional<ModelSelection> read_model_target(const json& request);
// Refreshes the discovered model list of the provider the target resolves to, at most every
// 15 seconds per provider and never for longer than 5 seconds. Never fails.
rt::Task<void> refresh_provider_model_catalog(StatePtr state, std::optional<std::string> project_id,
                                              std::optional<ModelSelection> target);
rt::Task<Response> active_model_capabilities(ConnectRequest req);
rt::Task<Response> model_capabilities(ConnectRequest req);
rt::Task<Response> preview_context_stats(ConnectRequest req);
rt::Task<Response> usage_overview(ConnectRequest req);
rt::Task<Response> usage_time_series(ConnectRequest req);
rt::Task<Response> usage_breakdown(ConnectRequest req);
rt::Task<Response> category_model_catalog(ConnectRequest req);

// queue.cpp: the session queue's state and changes, the release of reserved items, and the
// resumption that may launch the next queued turn.
rt::Task<Response> get_queue_state(ConnectRequest req);
rt::Task<Response> enqueue_queue_item(ConnectRequest req);
rt::Task<Response> cancel_queue_item(ConnectRequest req);
rt::Task<Response> edit_queue_item(ConnectRequest req);
rt::Task<Response> reorder_queue_items(ConnectRequest req);
rt::Task<Response> set_queue_consumption_mode(ConnectRequest req);
rt::Task<Response> reserve_next_queue_item(ConnectRequest req);
rt::Task<Response> release_queue_items(ConnectRequest req);
// Unfreezes the session's queue and launches its next pending input when nothing else does.
rt::Task<Response> resume_queue(ConnectRequest req);

// files.cpp: project files, attachments and agent memories.
Response list_project_files(const json& request, const StatePtr& state);
Response delete_attachment(const json& request, const StatePtr& state);
Response save_agent_memory(const json& request, const StatePtr& state);

// tools.cpp: tools, skills, tool modules and the built-in browser.
Response list_tools(const json& request, const StatePtr& state);
rt::Task<Response> run_tool(ConnectRequest req);
Response list_skills(const json& request, const StatePtr& state);
Response get_skill_detail(const json& request, const StatePtr& state);
rt::Task<Response> browser_session_status(ConnectRequest req);
rt::Task<Response> list_browser_targets(ConnectRequest req);

// mcp.cpp: the MCP server registry.
rt::Task<Response> list_mcp_servers(ConnectRequest req);
rt::Task<Response> register_mcp_server(ConnectRequest req);
rt::Task<Response> remove_mcp_server(ConnectRequest req);

// extensions.cpp: extensions and bundles. Load, unload and delete are flagged `extension_id`.
Response list_extensions(const json& request, const StatePtr& state);
Response list_bundles(const json& request, const StatePtr& state);
Response load_extension(const json& request, const StatePtr& state);
Response unload_extension(const json& request, const StatePtr& state);
Response delete_extension(const json& request, const StatePtr& state);

// streams.cpp: the two server-streaming methods (stream/connect_stream.hpp).
rt::Task<Response> stream_chat(ConnectRequest req);
rt::Task<Response> stream_events(ConnectRequest req);

// tasks.cpp: the background tasks (blocking, through ConnectRequest::tasks).
rt::Task<Response> list_tasks(ConnectRequest req);
rt::Task<Response> get_task(ConnectRequest req);

// removed.cpp: surfaces that were removed, and placeholders that answer fixed documents
// because nothing behind them is built (projects, skill and tool-module installs, team
// activity, recent project events).
rt::Task<Response> list_projects(ConnectRequest req);
rt::Task<Response> project_removed(ConnectRequest req);
rt::Task<Response> assistant_removed(ConnectRequest req);
rt::Task<Response> turn_context_removed(ConnectRequest req);
rt::Task<Response> todos_removed(ConnectRequest req);
rt::Task<Response> proposals_removed(ConnectRequest req);
rt::Task<Response> install_skill(ConnectRequest req);
rt::Task<Response> remove_skill(ConnectRequest req);
rt::Task<Response> tool_modules(ConnectRequest req);
rt::Task<Response> install_tool_module(ConnectRequest req);
rt::Task<Response> recent_project_events(ConnectRequest req);
rt::Task<Response> team_activity(ConnectRequest req);

}  // namespace connect_methods
}  // namespace vq::http
