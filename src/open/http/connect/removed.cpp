// Methods of surfaces that were removed, answering their fixed refusals, and placeholders that
// answer fixed documents because nothing behind them is built.
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"

#include <string>

namespace vq::http::connect_methods {

rt::Task<Response> list_projects(ConnectRequest) {
  co_return connect_unary_json_response({{"projects", json::array()}});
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

// Nothing is installed, removed or toggled.
rt::Task<Response> install_skill(ConnectRequest req) {
  const std::string source = first_string_field(req.request, {"source"}).value_or("");
  co_return connect_unary_json_response({{"summary",
                                          {{"id", source},
                                           {"name", source},
                                           {"description", ""},
                                           {"targetRoot", "agents"},
                                           {"rootPath", ""},
                                           {"isSymlink", false},
                                           {"isProtected", false}}},
                                         {"content", ""}});
}

rt::Task<Response> remove_skill(ConnectRequest) { co_return connect_unary_json_response({{"success", true}}); }

rt::Task<Response> tool_modules(ConnectRequest) {
  co_return connect_unary_json_response({{"modules", json::array()}, {"loadedToolModules", json::array()}});
}

rt::Task<Response> install_tool_module(ConnectRequest req) {
  const std::string name = first_string_field(req.request, {"name", "source"}).value_or("module");
  co_return connect_unary_json_response({{"name", name},
                                         {"description", ""},
                                         {"entry", ""},
                                         {"moduleRoot", ""},
                                         {"parametersJsonSchema", "{}"},
                                         {"enabled", true}});
}

rt::Task<Response> recent_project_events(ConnectRequest req) {
  auto project = project_id_of(req.request);
  co_return connect_unary_json_response(
      json{{"projectId", project ? json(*project) : json(nullptr)}, {"bufferCapacity", 5}, {"events", json::array()}});
}

rt::Task<Response> team_activity(ConnectRequest req) {
  co_return connect_unary_json_response(json{{"sessionId", session_id_of(req.request)},
                                             {"projectId", project_id_of(req.request).value_or("")},
                                             {"requestId", ""},
                                             {"members", json::array()}});
}

}  // namespace vq::http::connect_methods
