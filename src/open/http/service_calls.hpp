#pragma once
// Request readings and service steps that the three-segment RPC and the Connect methods share.
#include <nlohmann/json.hpp>
#include <string>

namespace vq::services {
class ExtensionService;
}

namespace vq::http {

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

// The value without whitespace, object members in key order; "" when it cannot be written.
std::string compact_json_text(const nlohmann::json& value);

}  // namespace vq::http
