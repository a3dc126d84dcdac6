// First dispatch stage of the Connect services: settings, daemon, providers, sessions,
// history, stop, steering and approvals, and the fixed answers of removed surfaces. Each
// method is one row, tested in order against the method key (some rows also against the
// method without its "async" suffix); a call whose method has no row is left to the next
// stage.
#include <string_view>
#include <vector>

#include "open/http/connect/connect_dispatch_early.hpp"
#include "open/http/connect/connect_reply.hpp"

namespace vq::http {
namespace {

using early::Row;

// What a row's names are compared with.
enum class Match { key, key_or_method, method };

struct Entry {
  Match match;
  std::vector<std::string_view> names;
  Row run;
};

rt::Task<Response> projects(ConnectRequest) {
  co_return connect_unary_json_response({{"projects", nlohmann::json::array()}});
}
rt::Task<Response> project_removed(ConnectRequest) {
  co_return connect_error_response(501, "gone", "[GONE] legacy project model removed");
}
rt::Task<Response> assistant_removed(ConnectRequest) {
  co_return connect_error_response(404, "not_found", "assistant is not a domain; use session and chat");
}
rt::Task<Response> turn_context_removed(ConnectRequest) {
  co_return connect_error_response(404, "not_found", "removed with the assistant surface; not a domain capability");
}
rt::Task<Response> todos_removed(ConnectRequest) {
  co_return connect_error_response(404, "not_found", "removed with the legacy todo surface; use Goal / Task RPCs");
}
rt::Task<Response> proposals_removed(ConnectRequest) {
  co_return connect_error_response(404, "not_found", "team proposal RPCs have been removed");
}

const std::vector<Entry>& rows() {
  using namespace early;
  static const std::vector<Entry> table = {
      {Match::key, {"getspacecapabilities", "spacecapabilities", "getcapabilities"}, space_capabilities},
      {Match::key, {"getdaemoninfo", "daemoninfo"}, daemon_info},
      {Match::key, {"getspacesettings", "spacesettings"}, get_space_settings},
      {Match::key, {"getcategorysettings"}, get_category_settings},
      {Match::key, {"savecategorysettings"}, save_category_settings},
      {Match::key, {"updatespacesettings"}, update_space_settings},
      {Match::key, {"savespacesettings"}, save_space_settings},
      {Match::key, {"getprojects", "listprojects"}, projects},
      {Match::key, {"registerproject", "addproject", "createproject"}, project_removed},
      {Match::key, {"upsertprovider", "saveprovider"}, upsert_provider},
      {Match::key, {"testprovider"}, test_provider},
      {Match::key, {"deleteprovider", "removeprovider"}, delete_provider},
      {Match::key, {"toggleprovider"}, toggle_provider},
      {Match::key, {"proxyprovider", "updateproviderproxy"}, set_provider_proxy},
      {Match::key, {"listproviders", "getproviders"}, list_providers},
      {Match::key_or_method, {"getsessions", "listsessions"}, list_sessions},
      {Match::key_or_method, {"createsession", "addsession"}, create_session},
      {Match::key, {"getsessionhistory", "sessionhistory", "getmessages"}, session_history},
      {Match::key, {"deletesession", "removesession"}, delete_session},
      {Match::key, {"stopchat", "cancelchat"}, stop_chat},
      {Match::key,
       {"createassistantsession", "listassistantsessions", "getassistantsessions", "getassistanthistory",
        "assistanthistory", "streamassistantchat", "startassistantchat", "stopassistantchat", "steerassistantchat"},
       assistant_removed},
      {Match::key, {"steerchat"}, steer_chat},
      {Match::key, {"getpendingapprovals"}, get_pending_approvals},
      {Match::key, {"listpendingapprovals"}, list_pending_approvals},
      {Match::key, {"resolveapproval"}, resolve_approval},
      {Match::key, {"clearsessioncontext", "getcurrentturncontext"}, turn_context_removed},
      {Match::method, {"listsessiontodos", "sessiontodos", "getteamtodosnapshot", "teamtodosnapshot"}, todos_removed},
      {Match::method, {"listproposals", "getproposals", "judgeproposal", "getproposaldetail", "proposaldetail"},
       proposals_removed},
  };
  return table;
}

bool matches(const Entry& row, std::string_view key, std::string_view method) {
  for (std::string_view name : row.names) {
    if (row.match != Match::method && key == name) return true;
    if (row.match != Match::key && method == name) return true;
  }
  return false;
}

}  // namespace

rt::Task<std::optional<Response>> connect_dispatch_early(ConnectRequest req) {
  for (const Entry& row : rows()) {
    if (!matches(row, req.method_key, req.method)) continue;
    auto reply = row.run(std::move(req));
    co_return co_await std::move(reply);
  }
  co_return std::nullopt;
}

}  // namespace vq::http
