#pragma once
// Request readings and service steps that the three-segment RPC and the Connect methods share.
#include "common/runtime/runtime.hpp"

#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>

namespace vq::services {
class ExtensionService;
}

namespace vq::http {

struct AppState;

// The arguments of a direct tool run: a copy of `arguments` (any JSON type) when present;
// else the parsed text of `argumentsJson`|`arguments_json` (the empty object when it is not
// JSON); else the empty object.
nlohmann::json tool_run_arguments(const nlohmann::json& request);

// Loading an installed extension by id: 200 with the loaded record, or the failing status
// (400 for an id that names no folder or a load failure, 404 for a missing folder) with the
// message. Blocking.
struct ExtensionLoadOutcome {
  unsigned status = 200;
  std::string error;
  nlohmann::json record;
};
ExtensionLoadOutcome load_extension_by_id(services::ExtensionService& extensions, const std::string& id);

// Stops the running turn of `session_id`: true when one was running, false for an idle or
// unknown session (another window may have deleted it already). Without a chat runtime
// nothing runs.
bool stop_session_turn(const AppState& state, const std::string& session_id);

// What a new session is made of: the title (absent or null: "New Chat") and the project id (the
// first of `projectId`, `project_id` that is text). Throws "[INVALID_ARGUMENT] …" for a request
// that is no JSON object (null counts as empty). A `title` that is there but no text is refused
// on the JSON-RPC face, whose fields are typed, and passed over for the default on the Connect
// face, which reads the first member that is text.
struct NewSessionArgs {
  std::string title;
  std::optional<std::string> project_id;
};
enum class NonTextTitle { refused, skipped };
NewSessionArgs read_new_session(const nlohmann::json& request, NonTextTitle non_text = NonTextTitle::refused);

// The value without whitespace, object members in key order; "" when it cannot be written.
std::string compact_json_text(const nlohmann::json& value);

}  // namespace vq::http
