// Last dispatch stage of the Connect services: tools, MCP servers, skills, tool modules,
// vault sync, extensions, bundles, the built-in browser, and the two streaming methods.
// Names are compared with the method key (a trailing "async" kept), so ListToolsAsync is
// not taken here; the rows that also accept the suffix say so.
#include <initializer_list>
#include <string_view>

#include "open/http/connect/connect_dispatch.hpp"
#include "open/http/connect/connect_dispatch_late_rows.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/stream/connect_stream.hpp"

namespace vq::http {
namespace {

using nlohmann::json;

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (key == n) return true;
  return false;
}

using BlockingBody = Response (*)(const json&, const std::shared_ptr<AppState>&);

rt::Task<Response> blocking_row(ConnectRequest req, BlockingBody body) {
  std::function<Response()> job = [body, request = std::move(req.request), state = std::move(req.state)] {
    return body(request, state);
  };
  co_return co_await run_blocking_dispatch(std::move(job));
}

// Loading, unloading and deleting need an id before any work starts.
rt::Task<Response> extension_row(ConnectRequest req, BlockingBody body) {
  const auto id = first_string_field(req.request, {"id", "extensionId", "extension_id"});
  if (!id || id->empty()) co_return connect_error_response(400, "invalid_argument", "Extension id is required");
  co_return co_await blocking_row(std::move(req), body);
}

}  // namespace

rt::Task<std::optional<Response>> connect_dispatch_late(ConnectRequest req) {
  const std::string key = req.method_key;
  const std::string method = req.method;
  auto key_or_method = [&](std::initializer_list<std::string_view> names) {
    return is_one_of(key, names) || is_one_of(method, names);
  };

  if (is_one_of(key, {"listtools", "gettools"})) co_return co_await blocking_row(std::move(req), &late::connect_list_tools);
  if (is_one_of(key, {"runtool", "executetool"})) co_return co_await late::connect_run_tool(std::move(req));
  if (is_one_of(key, {"listmcpservers", "getmcpservers"}))
    co_return co_await late::connect_list_mcp_servers(std::move(req));
  if (is_one_of(key, {"registermcpserver", "addmcpserver"}))
    co_return co_await late::connect_register_mcp_server(std::move(req));
  if (is_one_of(key, {"removemcpserver", "deletemcpserver"}))
    co_return co_await late::connect_remove_mcp_server(std::move(req));
  if (key_or_method({"streamchat", "chatstream"})) co_return co_await start_connect_chat_stream(std::move(req));
  if (is_one_of(key, {"streamevents", "eventstream"})) co_return start_connect_event_stream(req);
  if (is_one_of(key, {"listskills", "refreshskills"}))
    co_return co_await blocking_row(std::move(req), &late::connect_list_skills);
  if (key == "getskilldetail") co_return co_await blocking_row(std::move(req), &late::connect_get_skill_detail);
  if (key == "installskill") co_return late::connect_install_skill(req.request);
  if (key == "removeskill") co_return connect_unary_json_response({{"success", true}});
  if (is_one_of(key, {"listtoolmodules", "removetoolmodule", "settoolmoduleenabled"}))
    co_return connect_unary_json_response({{"modules", json::array()}, {"loadedToolModules", json::array()}});
  if (key == "installtoolmodule") co_return late::connect_install_tool_module(req.request);
  if (is_one_of(key, {"getvaultsync", "vaultsync"}))
    co_return co_await blocking_row(std::move(req), &late::connect_get_vault_sync);
  if (is_one_of(key, {"pushvaultsync", "savevaultsync", "setvaultsync", "updatevaultsync"}))
    co_return co_await blocking_row(std::move(req), &late::connect_push_vault_sync);
  if (is_one_of(key, {"listextensions", "getextensions", "listplugins", "getplugins"}))
    co_return co_await blocking_row(std::move(req), &late::connect_list_extensions);
  if (is_one_of(key, {"listextensionbundles", "listbundles", "listpluginbundles", "getpluginmarket", "listpluginsmarket"}))
    co_return co_await blocking_row(std::move(req), &late::connect_list_bundles);
  if (key == "loadextension") co_return co_await extension_row(std::move(req), &late::connect_load_extension);
  if (key == "unloadextension") co_return co_await extension_row(std::move(req), &late::connect_unload_extension);
  if (is_one_of(key, {"deleteextension", "removeextension", "uninstallextension"}))
    co_return co_await extension_row(std::move(req), &late::connect_delete_extension);
  if (key_or_method({"getbrowsersessionstatus"})) co_return co_await late::connect_browser_session_status(std::move(req));
  if (key_or_method({"listbrowsertargets"})) co_return co_await late::connect_list_browser_targets(std::move(req));
  co_return std::nullopt;
}

}  // namespace vq::http
