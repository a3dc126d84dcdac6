#include "open/http/service_calls.hpp"

#include "biz/chat/chat_runtime.hpp"
#include "biz/services/extension_service.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"

#include <filesystem>

namespace vq::http {

using nlohmann::json;

json tool_run_arguments(const json& request) {
  if (!request.is_object()) return json::object();
  if (auto it = request.find("arguments"); it != request.end()) return *it;
  if (auto text = first_string_field(request, {"argumentsJson", "arguments_json"})) {
    try {
      return vq::json::parse_value(*text);
    } catch (const vq::json::Error&) {
    }
  }
  return json::object();
}

bool stop_session_turn(const AppState& state, const std::string& session_id) {
  return state.chat && state.chat->request_chat_stop(session_id);
}

NewSessionArgs read_new_session(const json& request, NonTextTitle non_text) {
  if (!request.is_null() && !request.is_object())
    throw Error("[INVALID_ARGUMENT] the request must be a JSON object such as {\"title\":\"…\"}");
  const auto member = [&](std::string_view key) -> const json* {
    if (!request.is_object()) return nullptr;
    const auto it = request.find(key);
    return it == request.end() || it->is_null() ? nullptr : &*it;
  };
  NewSessionArgs args;
  // An empty title is kept: only an absent one gets the default.
  const json* title = member("title");
  if (title && !title->is_string()) {
    if (non_text == NonTextTitle::refused) throw Error("[INVALID_ARGUMENT] title must be a string");
    title = nullptr;
  }
  if (title) {
    args.title = title->get<std::string>();
  } else {
    args.title = "New Chat";
  }
  // A project id that is no text counts as absent and the next spelling is tried.
  for (std::string_view key : {"projectId", "project_id"}) {
    if (const json* id = member(key); id && id->is_string()) {
      args.project_id = id->get<std::string>();
      break;
    }
  }
  return args;
}

ExtensionLoadOutcome load_extension_by_id(services::ExtensionService& extensions, const std::string& id) {
  std::filesystem::path dir;
  try {
    dir = extensions.extension_dir_for_id(id);
  } catch (const Error& e) {
    return {400, e.what(), nullptr};
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return {404, "Extension '" + id + "' not found", nullptr};
  json record;
  try {
    record = extensions.load_extension_dir(dir);
  } catch (const Error& e) {
    return {400, e.what(), nullptr};
  }
  try {
    extensions.refresh_extension_registry();
  } catch (const Error&) {
    // The extension is loaded; a registry refresh that fails is caught up by the next one.
  }
  return {200, {}, std::move(record)};
}

std::string compact_json_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace vq::http
