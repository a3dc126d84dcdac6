// Connect methods for sessions, their history, stopping and steering a running turn.
#include "biz/chat/attachment_store.hpp"
#include "biz/chat/chat_runtime.hpp"
#include "biz/session/session_history.hpp"
#include "biz/session/session_input.hpp"
#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/session/model_selection.hpp"
#include "domain/session/session_repository.hpp"
#include "domain/settings/settings_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_chat_request.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/service_calls.hpp"
#include "open/http/session_json.hpp"
#include "open/http/stream/connect_stream.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::http::connect_methods {
namespace {

using chat::ChatContentPart;
using nlohmann::json;

std::optional<std::string> session_id_arg(const json& r) { return first_string_field(r, {"sessionId", "session_id"}); }
std::optional<std::string> project_id_arg(const json& r) { return first_string_field(r, {"projectId", "project_id"}); }

// The message of a failure of the session store: its own text, or what a failed blocking task
// reported.
std::string store_failure(const std::exception& e) { return rpc::failure_text(e); }

std::optional<std::string> member_attachment_id(const json& element) {
  for (const char* key : {"attachmentId", "attachment_id"})
    if (auto it = element.find(key); it != element.end())
      if (auto id = attachment_id_field(*it)) return id;
  return std::nullopt;
}

std::optional<std::string> trimmed_non_blank(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  std::string t(trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

bool blank(const std::optional<std::string>& v) { return !v || trim(*v).empty(); }

// The steer input read from the request; `rejection` is set when the request is refused.
struct SteerInput {
  std::vector<ChatContentPart> parts;
  std::vector<std::string> extra_ids;
  std::optional<Response> rejection;
};

SteerInput read_steer_input(const json& r) {
  SteerInput in;
  // find() on a value that is no object finds nothing.
  if (auto content = r.find("content"); content != r.end() && content->is_array()) {
    for (const auto& element : *content) {
      if (!element.is_object()) continue;
      const std::string type = ascii_lower(trim(first_string_field(element, {"type"}).value_or("")));
      if (type == "text") {
        auto text = first_string_field(element, {"text"});
        if (!blank(text)) in.parts.push_back({ChatContentPart::Kind::text, *text, {}, std::nullopt, std::nullopt});
      } else if (type == "image" || type == "file" || type.empty()) {
        const bool file = type == "file";
        auto id = member_attachment_id(element);
        if (!id) {
          in.rejection = invalid_argument(std::string("[INVALID_ARGUMENT] ") + (file ? "file" : "image") +
                                          " attachmentId is required");
          return in;
        }
        ChatContentPart part;
        part.kind = file ? ChatContentPart::Kind::file : ChatContentPart::Kind::image;
        part.name = trimmed_non_blank(first_string_field(element, {"name"})).value_or(*id);
        part.mime_type = trimmed_non_blank(first_string_field(element, {"mimeType", "mime_type"}))
                             .value_or("application/octet-stream");
        part.attachment_id = std::move(*id);
        in.parts.push_back(std::move(part));
      }
    }
  }
  if (in.parts.empty()) {
    auto text = first_string_field(r, {"steerContent", "steer_content", "content", "text", "message"});
    if (!blank(text)) in.parts.push_back({ChatContentPart::Kind::text, *text, {}, std::nullopt, std::nullopt});
  }
  if (auto ids = r.find("attachmentIds"); ids != r.end() && ids->is_array()) {
    for (const auto& element : *ids) {
      auto id = attachment_id_field(element);
      if (!id) {
        in.rejection = invalid_argument("[INVALID_ARGUMENT] invalid attachmentId");
        return in;
      }
      bool taken = std::find(in.extra_ids.begin(), in.extra_ids.end(), *id) != in.extra_ids.end();
      for (const auto& p : in.parts) taken = taken || (p.kind != ChatContentPart::Kind::text && p.attachment_id == *id);
      if (!taken) in.extra_ids.push_back(std::move(*id));
    }
  }
  return in;
}

json steer_answer(const chat::SteerOutcome& outcome) {
  json answer;
  try {
    answer = chat::steer_outcome_json(outcome);
  } catch (const std::exception&) {
    return {{"accepted", true}, {"success", true}, {"outcome", nullptr}};
  }
  if (!answer.is_object()) return answer;
  json copy = answer;
  answer["accepted"] = true;
  answer["success"] = true;
  answer["outcome"] = std::move(copy);
  return answer;
}

}  // namespace

Task<Response> list_sessions(ConnectRequest req) {
  std::string failure;
  try {
    auto repo = req.state->sessions;
    if (!repo) throw Error(rpc::unavailable("session store"));
    auto work = repo->list_sessions(project_id_arg(req.request));
    const auto records = co_await std::move(work);
    json sessions = json::array();
    for (const auto& s : records) sessions.push_back(session_list_item(s));
    co_return connect_unary_json_response({{"sessions", std::move(sessions)}});
  } catch (const std::exception& e) {
    failure = store_failure(e);
  }
  co_return connect_error_response(500, "internal", failure);
}

Task<Response> create_session(ConnectRequest req) {
  std::string failure;
  try {
    NewSessionArgs args = read_new_session(req.request, NonTextTitle::skipped);
    auto repo = req.state->sessions;
    if (!repo) throw Error(rpc::unavailable("session store"));
    session::check_new_session(args.title, args.project_id);
    auto work = repo->create_session(std::move(args.title), args.project_id);
    const auto record = co_await std::move(work);
    co_return connect_unary_json_response(created_session(record));
  } catch (const std::exception& e) {
    failure = store_failure(e);
  }
  co_return connect_error_from_message(failure);
}

Task<Response> session_history(ConnectRequest req) {
  HistoryRequest history;
  try {
    history = read_history_request(req.request);
  } catch (const std::exception& e) {
    co_return invalid_argument(e.what());
  }
  std::string failure;
  try {
    auto repo = req.state->sessions;
    if (!repo) throw Error(rpc::unavailable("session store"));
    auto work = history_page_text(repo, std::move(history), kConnectHistoryForm, req.state->drafts);
    std::string text = co_await std::move(work);
    co_return connect_unary_json_text_response(std::move(text));
  } catch (const Error& e) {
    failure = e.what();
  } catch (const nlohmann::json::exception&) {  // e.g. a string that is not UTF-8
    co_return empty_response(500);
  } catch (const std::exception& e) {
    co_return connect_error_response(500, "internal", store_failure(e));
  }
  co_return connect_error_from_message(failure);
}

Task<Response> delete_session(ConnectRequest req) {
  const auto session_id = session_id_arg(req.request);
  if (!session_id || session_id->empty()) co_return invalid_argument("sessionId is required");
  std::string failure;
  try {
    auto repo = req.state->sessions;
    if (!repo) throw Error(rpc::unavailable("session store"));
    auto work = session::delete_chat_session(repo, req.state->drafts, *session_id);
    co_await std::move(work);
    co_return connect_unary_json_response({{"success", true}});
  } catch (const std::exception& e) {
    failure = store_failure(e);
  }
  co_return connect_error_from_message(failure);
}

Task<Response> stop_chat(ConnectRequest req) {
  const bool stopped = stop_session_turn(*req.state, session_id_arg(req.request).value_or(""));
  co_return connect_unary_json_response({{"status", "stopped"}, {"success", stopped}});
}

Task<Response> steer_chat(ConnectRequest req) {
  const json& r = req.request;
  chat::SteerRequest steer;
  steer.session_id = session_id_arg(r).value_or("");
  steer.text = first_string_field(r, {"steerContent", "steer_content", "text", "message"});
  steer.source = first_string_field(r, {"source"});
  SteerInput input = read_steer_input(r);
  if (input.rejection) co_return std::move(*input.rejection);
  if (steer.session_id.empty() || (input.parts.empty() && input.extra_ids.empty()))
    co_return invalid_argument("sessionId and content are required");

  std::vector<StreamAttachment> attachments;
  for (const auto& p : input.parts)
    if (p.kind != ChatContentPart::Kind::text) attachments.push_back({p.attachment_id, p.name, p.mime_type});
  for (auto& id : input.extra_ids) attachments.push_back({std::move(id), std::nullopt, std::nullopt});
  steer.parts = std::move(input.parts);

  if (!attachments.empty()) {
    // A failed attachment is its own message; a failed task the runtime's description.
    std::optional<std::vector<chat::FileDescriptor>> files;
    std::optional<std::string> attachment_failure;
    std::string join_failure;
    try {
      auto work = rt::spawn_blocking([store = req.state->attachments, attachments = std::move(attachments)]() mutable {
        std::pair<std::vector<chat::FileDescriptor>, std::optional<std::string>> out;
        try {
          out.first = resolve_stream_attachments(std::move(store), std::move(attachments));
        } catch (const Error& e) {
          out.second = e.what();
        }
        return out;
      });
      auto [resolved, failure] = co_await std::move(work);
      if (failure)
        attachment_failure = std::move(failure);
      else
        files = std::move(resolved);
    } catch (const std::exception& e) {
      join_failure = e.what();
    }
    if (attachment_failure) co_return connect_error_from_message(*attachment_failure);
    if (!files) co_return connect_error_response(500, "internal", "blocking task failed: " + join_failure);
    steer.files = std::move(*files);
  }

  std::string failure;
  try {
    ModelSelection target = parse_model_target_ref(r);
    if (!target.empty()) {
      auto check = [store = req.state->provider_settings, target] {
        check_target_wire_protocol(target, store.get());
        return json();
      };
      auto checking = run_blocking_io("connect.steer_provider_instances", std::move(check));
      co_await std::move(checking);
      steer.target = std::move(target);
    }
    auto chat = req.state->chat;
    if (!chat) throw Error(rpc::unavailable("chat runtime"));
    auto work = chat->steer_active_turn(std::move(steer));
    const chat::SteerOutcome outcome = co_await std::move(work);
    co_return connect_unary_json_response(steer_answer(outcome));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return connect_error_from_message(failure);
}

}  // namespace vq::http::connect_methods
