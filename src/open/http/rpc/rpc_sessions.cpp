// The session and chat operations of the three-segment RPC.
#include "biz/chat/chat_runtime.hpp"
#include "biz/session/session_history.hpp"
#include "biz/session/session_input.hpp"
#include "domain/session/session_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/server/router_replies.hpp"
#include "open/http/service_calls.hpp"
#include "open/http/session_json.hpp"

namespace vq::http::rpc {
namespace {

using nlohmann::json;

constexpr std::string_view kNotJson = "the request body is not valid JSON (UTF-8 text)";

std::optional<std::string> session_id_arg(const json& args) { return first_string_field(args, {"sessionId", "session_id"}); }
std::optional<std::string> project_id_arg(const json& args) { return first_string_field(args, {"projectId", "project_id"}); }

Task<Response> session_list(RpcCall call) {
  try {
    if (!call.state->sessions) throw Error(unavailable("session store"));
    auto work = labelled("rpc.list_sessions", call.state->sessions->list_sessions(project_id_arg(call.args)));
    auto records = co_await std::move(work);
    json out = json::array();
    for (const auto& s : records) out.push_back(session_list_item(s));
    co_return json_response_with_status(200, out);
  } catch (const std::exception& e) {
    co_return error_object(500, failure_text(e));
  }
}

// A session failure as {"error": message} with the status of its code.
Response session_failure(const std::string& failure) {
  return error_object(static_cast<unsigned>(classify_http_error(failure).status), failure);
}

Task<Response> session_create(RpcCall call) {
  // A body that is not JSON is a client mistake, not a request for a default session.
  if (!call.body.empty() && !call.body_is_json) co_return error_object(400, kNotJson);
  NewSessionArgs args;
  try {
    args = read_new_session(call.args);
  } catch (const Error& e) {
    co_return error_object(400, e.what());
  }
  try {
    if (!call.state->sessions) throw Error(unavailable("session store"));
    session::check_new_session(args.title, args.project_id);
    auto work =
        labelled("rpc.create_session", call.state->sessions->create_session(std::move(args.title), args.project_id));
    auto record = co_await std::move(work);
    co_return json_response_with_status(200, http::created_session(record));
  } catch (const std::exception& e) {
    co_return session_failure(failure_text(e));
  }
}

Task<Response> session_history(RpcCall call) {
  HistoryRequest history;
  try {
    history = read_history_request(call.args);
  } catch (const std::exception& e) {
    co_return code_object(failure_text(e));
  }
  std::string failure;
  try {
    if (!call.state->sessions) throw Error(unavailable("session store"));
    auto reading = history_page_text(call.state->sessions, std::move(history), kRpcHistoryForm, call.state->drafts);
    auto work = labelled("rpc.get_session_history", std::move(reading));
    std::string text = co_await std::move(work);
    co_return json_text_response(200, std::move(text));
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  if (has_error_code(failure, "INVALID_ARGUMENT")) co_return code_object(failure);
  co_return session_failure(failure);
}

Task<Response> session_delete(RpcCall call) {
  const auto session_id = session_id_arg(call.args);
  if (!session_id || session_id->empty()) co_return error_object(400, "sessionId is required");
  try {
    if (!call.state->sessions) throw Error(unavailable("session store"));
    auto work = labelled("rpc.delete_session",
                         session::delete_chat_session(call.state->sessions, call.state->drafts, *session_id));
    co_await std::move(work);
    co_return json_response_with_status(200, {{"success", true}});
  } catch (const std::exception& e) {
    co_return session_failure(failure_text(e));
  }
}

Task<Response> chat_send(RpcCall call) {
  if (!call.body.empty() && !call.body_is_json) co_return error_object(400, kNotJson);
  const auto session_id = session_id_arg(call.args);
  const auto content = first_string_field(call.args, {"content", "userPrompt", "user_prompt", "prompt", "message"});
  if (!session_id || !content) co_return error_object(400, "sessionId and content are required");
  try {
    session::check_chat_content(*content);
    session::check_session_id(*session_id);
  } catch (const Error& e) {
    co_return error_object(400, e.what());
  }
  chat::ChatTurnStart start{*session_id, *content,
                            first_string_field(call.args, {"provider", "providerName", "provider_name"}),
                            first_string_field(call.args, {"model", "modelId", "model_id"}),
                            first_string_field(call.args, {"spaceId"})};
  try {
    if (!call.state->chat) throw Error(unavailable("chat runtime"));
    auto started = call.state->chat->start_chat_turn(std::move(start));
    std::string turn_id = co_await std::move(started);
    co_return json_response_with_status(200, {{"status", "started"}, {"turnId", turn_id}});
  } catch (const std::exception& e) {
    co_return error_json_response(failure_text(e));
  }
}

Task<Response> chat_stop(RpcCall call) {
  const bool stopped = stop_session_turn(*call.state, session_id_arg(call.args).value_or(""));
  co_return json_response_with_status(200, {{"status", "stopped"}, {"success", stopped}});
}

}  // namespace

Task<Response> run_session_operation(RpcOperation op, RpcCall call) {
  switch (op) {
    case RpcOperation::session_list:
      return session_list(std::move(call));
    case RpcOperation::session_create:
      return session_create(std::move(call));
    case RpcOperation::session_history:
      return session_history(std::move(call));
    case RpcOperation::session_delete:
      return session_delete(std::move(call));
    case RpcOperation::chat_send:
      return chat_send(std::move(call));
    default:
      return chat_stop(std::move(call));
  }
}

}  // namespace vq::http::rpc
