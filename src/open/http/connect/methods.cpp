// The Connect method table and its dispatch. Names are normalised keys (connect.hpp); a name
// is compared with the call's key, and, when the entry takes the suffix, with the method
// without its trailing "async".
#include "open/http/connect/methods.hpp"

#include "common/error.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"

#include <functional>
#include <stdexcept>
#include <string>

namespace vq::http {
namespace {

using nlohmann::json;
using namespace connect_methods;
using enum ConnectStage;

constexpr ConnectMethodFlags kAsync{.async_suffix = true};
constexpr ConnectMethodFlags kExtensionId{.extension_id = true};
constexpr ConnectMethodFlags kModelTarget{.async_suffix = true, .model_target = true};

const std::vector<ConnectMethod>& table() {
  static const std::vector<ConnectMethod> methods = {
      // Space, daemon and settings.
      {early, {"getspacecapabilities", "spacecapabilities", "getcapabilities"}, space_capabilities},
      {early, {"getdaemoninfo", "daemoninfo"}, daemon_info},
      {early, {"getspacesettings", "spacesettings"}, get_space_settings},
      {early, {"getcategorysettings"}, get_category_settings},
      {early, {"savecategorysettings"}, save_category_settings},
      {early, {"updatespacesettings"}, update_space_settings},
      {early, {"savespacesettings"}, save_space_settings},
      // Projects are gone: the list is empty and registering one is refused.
      {early, {"getprojects", "listprojects"}, list_projects},
      {early, {"registerproject", "addproject", "createproject"}, project_removed},
      // Providers.
      {early, {"upsertprovider", "saveprovider"}, upsert_provider},
      {early, {"testprovider"}, test_provider},
      {early, {"deleteprovider", "removeprovider"}, delete_provider},
      {early, {"toggleprovider"}, toggle_provider},
      {early, {"proxyprovider", "updateproviderproxy"}, set_provider_proxy},
      {early, {"listproviders", "getproviders"}, list_providers},
      // Sessions, history, stop and steering.
      {early, {"getsessions", "listsessions"}, list_sessions, kAsync},
      {early, {"createsession", "addsession"}, create_session, kAsync},
      {early, {"getsessionhistory", "sessionhistory", "getmessages"}, session_history},
      {early, {"deletesession", "removesession"}, delete_session},
      {early, {"stopchat", "cancelchat"}, stop_chat},
      {early,
       {"createassistantsession", "listassistantsessions", "getassistantsessions", "getassistanthistory",
        "assistanthistory", "streamassistantchat", "startassistantchat", "stopassistantchat", "steerassistantchat"},
       assistant_removed},
      {early, {"steerchat"}, steer_chat},
      // Approvals.
      {early, {"getpendingapprovals"}, get_pending_approvals},
      {early, {"listpendingapprovals"}, list_pending_approvals},
      {early, {"resolveapproval"}, resolve_approval},
      // Removed surfaces.
      {early, {"clearsessioncontext", "getcurrentturncontext"}, turn_context_removed},
      {early, {"listsessiontodos", "sessiontodos", "getteamtodosnapshot", "teamtodosnapshot"}, todos_removed, kAsync},
      {early,
       {"listproposals", "getproposals", "judgeproposal", "getproposaldetail", "proposaldetail"},
       proposals_removed,
       kAsync},

      // Models: capabilities, context, usage and catalogue.
      {middle, {"getactivemodelcapabilities", "activemodelcapabilities"}, active_model_capabilities, kModelTarget},
      {middle, {"getmodelcapabilities", "modelcapabilities"}, model_capabilities, kModelTarget},
      {middle, {"previewcontextstats"}, preview_context_stats, kModelTarget},
      {middle, {"getusageoverview", "usageoverview"}, usage_overview, kAsync},
      {middle, {"getusagetimeseries", "usagetimeseries"}, usage_time_series, kAsync},
      {middle, {"getusagebreakdown", "usagebreakdown"}, usage_breakdown, kAsync},
      {middle, {"getcategorymodelcatalog", "categorycatalog", "getcategorycatalog"}, category_model_catalog, kAsync},
      {middle, {"migratelegacysettings"}, migrate_settings, kAsync},
      {middle,
       {"getglobalworkspaceevents", "getrecentprojectevents", "recentprojectevents"},
       recent_project_events,
       kAsync},
      {middle, {"getteamactivity", "teamactivity"}, team_activity, kAsync},
      // Queue.
      {middle, {"getqueuestate", "queuestate"}, get_queue_state, kAsync},
      {middle, {"enqueuequeueitem"}, enqueue_queue_item, kAsync},
      {middle, {"cancelqueueitem"}, cancel_queue_item, kAsync},
      {middle, {"editqueueitem"}, edit_queue_item, kAsync},
      {middle, {"reorderqueueitems"}, reorder_queue_items, kAsync},
      {middle, {"setqueueconsumptionmode"}, set_queue_consumption_mode, kAsync},
      {middle, {"reservenextqueueitem"}, reserve_next_queue_item, kAsync},
      {middle, {"releasequeueitems"}, release_queue_items, kAsync},
      {middle, {"resumequeue"}, resume_queue, kAsync},
      // Files, attachments, pairing and memories.
      {middle, {"listprojectfiles", "projectfiles"}, list_project_files, kAsync},
      {middle, {"deleteattachment"}, delete_attachment, kAsync},
      {middle, {"getmobilepairingstatus", "mobilepairingstatus"}, pairing_status, kAsync},
      {middle, {"generatemobilepairingcode", "generatepairingcode"}, pairing_code, kAsync},
      {middle, {"saveagentmemory"}, save_agent_memory, kAsync},

      // Tools, MCP servers and streams.
      {late, {"listtools", "gettools"}, list_tools},
      {late, {"runtool", "executetool"}, run_tool},
      {late, {"listmcpservers", "getmcpservers"}, list_mcp_servers},
      {late, {"registermcpserver", "addmcpserver"}, register_mcp_server},
      {late, {"removemcpserver", "deletemcpserver"}, remove_mcp_server},
      {late, {"streamchat", "chatstream"}, stream_chat, kAsync},
      {late, {"streamevents", "eventstream"}, stream_events},
      // Skills and tool modules.
      {late, {"listskills", "refreshskills"}, list_skills},
      {late, {"getskilldetail"}, get_skill_detail},
      {late, {"installskill"}, install_skill},
      {late, {"removeskill"}, remove_skill},
      {late, {"listtoolmodules", "removetoolmodule", "settoolmoduleenabled"}, tool_modules},
      {late, {"installtoolmodule"}, install_tool_module},
      // Vault sync.
      {late, {"getvaultsync", "vaultsync"}, get_vault_sync},
      {late, {"pushvaultsync", "savevaultsync", "setvaultsync", "updatevaultsync"}, push_vault_sync},
      // Extensions and bundles.
      {late, {"listextensions", "getextensions", "listplugins", "getplugins"}, list_extensions},
      {late,
       {"listextensionbundles", "listbundles", "listpluginbundles", "getpluginmarket", "listpluginsmarket"},
       list_bundles},
      {late, {"loadextension"}, load_extension, kExtensionId},
      {late, {"unloadextension"}, unload_extension, kExtensionId},
      {late, {"deleteextension", "removeextension", "uninstallextension"}, delete_extension, kExtensionId},
      // The built-in browser.
      {late, {"getbrowsersessionstatus"}, browser_session_status, kAsync},
      {late, {"listbrowsertargets"}, list_browser_targets, kAsync},
      // Background tasks.
      {late, {"listtasks"}, list_tasks, kAsync},
      {late, {"gettask"}, get_task, kAsync},
  };
  return methods;
}

constexpr std::string_view kAsyncSuffix = "async";

bool is_normalised_key(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

rt::Task<Response> run_blocking(ConnectBlockingHandler body, ConnectRequest req) {
  std::function<Response()> job = [body, request = std::move(req.request), state = std::move(req.state)] {
    return body(request, state);
  };
  co_return co_await run_blocking_dispatch(std::move(job));
}

}  // namespace

Response connect_methods::invalid_argument(std::string_view message) {
  return connect_error_response(400, "invalid_argument", message);
}

std::span<const ConnectMethod> connect_method_table() { return table(); }

ConnectMethodMap::ConnectMethodMap(std::span<const ConnectMethod> methods) {
  for (const ConnectMethod& m : methods) {
    if ((m.handler.run == nullptr) == (m.handler.blocking == nullptr))
      throw std::logic_error("Connect method needs exactly one handler");
    if (m.names.empty()) throw std::logic_error("Connect method without a name");
    for (std::string_view name : m.names) {
      if (!is_normalised_key(name) || name.ends_with(kAsyncSuffix))
        throw std::logic_error("Connect method name is not a normalised key: " + std::string(name));
      if (!by_name_.emplace(name, &m).second)
        throw std::logic_error("Connect method registered twice: " + std::string(name));
    }
  }
}

const ConnectMethod* ConnectMethodMap::find(std::string_view key, std::string_view method) const {
  if (auto it = by_name_.find(key); it != by_name_.end()) return it->second;
  if (method != key)
    if (auto it = by_name_.find(method); it != by_name_.end() && it->second->flags.async_suffix) return it->second;
  return nullptr;
}

const ConnectMethodMap& connect_method_map() {
  static const ConnectMethodMap map(connect_method_table());
  return map;
}

rt::Task<std::optional<Response>> connect_dispatch(ConnectRequest req, std::optional<ConnectStage> only) {
  const ConnectMethod* m = connect_method_map().find(req.method_key, req.method);
  if (!m || (only && m->stage != *only)) co_return std::nullopt;
  if (!req.state) req.state = std::make_shared<AppState>();

  if (m->flags.extension_id) {
    const auto id = first_string_field(req.request, {"id", "extensionId", "extension_id"});
    if (!id || id->empty()) co_return connect_error_response(400, "invalid_argument", "Extension id is required");
  }
  if (m->flags.model_target) {
    std::string failure;
    try {
      req.model_target = read_model_target(req.request);
    } catch (const Error& e) {
      failure = e.what();
    }
    if (!failure.empty()) co_return connect_error_from_message(failure);
    co_await refresh_provider_model_catalog(req.state, project_id_of(req.request), req.model_target);
  }

  if (m->handler.blocking) {
    auto reply = run_blocking(m->handler.blocking, std::move(req));
    co_return co_await std::move(reply);
  }
  auto reply = m->handler.run(std::move(req));
  co_return co_await std::move(reply);
}

std::span<const ConnectDefaultReply> connect_default_replies() {
  static const std::vector<ConnectDefaultReply> replies = {
      {"skill list", {"skill"}, {"list", "refresh"}, [] { return json::array(); }},
      {"tool module list",
       {"module", "list"},
       {},
       [] {
         return json{{"loadedToolModules", json::array()}, {"modules", json::array()}};
       }},
      {"list", {"list"}, {}, [] { return json::array(); }},
      {"get",
       {"get"},
       {},
       [] {
         return json{{"items", json::array()}};
       }},
  };
  return replies;
}

}  // namespace vq::http
