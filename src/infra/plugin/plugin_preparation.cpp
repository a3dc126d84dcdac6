#include "infra/plugin/plugin_preparation.hpp"

#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/node.hpp"
#include "common/util/unicode.hpp"

namespace vq::plugin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kSampleName = "plugins/velquine_plugin_sample.wasm";
constexpr std::array<std::string_view, 6> kSampleCandidates = {
    "plugins/velquine_plugin_sample.wasm",
    "plugins/sample/target/wasm32-wasip3/release/velquine_plugin_sample.wasm",
    "plugins/sample/target/wasm32-wasip3/debug/velquine_plugin_sample.wasm",
    "../plugins/sample/target/wasm32-wasip3/release/velquine_plugin_sample.wasm",
    "../plugins/sample/target/wasm32-wasip3/debug/velquine_plugin_sample.wasm",
    "../../plugins/sample/target/wasm32-wasip3/release/velquine_plugin_sample.wasm",
};

// Whether the file system can report on the path (links followed), whatever kind of entry.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

fs::path resolve_plugin_component_path(const std::optional<fs::path>& given) {
  if (given) {
    if (path_exists(*given)) return *given;
    throw Error("specified wasm component does not exist: " + given->string());
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path beside = exe.parent_path() / kSampleName;
    if (path_exists(beside)) return beside;
  }
  for (std::string_view candidate : kSampleCandidates) {
    if (path_exists(fs::path(candidate))) return fs::path(candidate);
  }
  throw Error("no wasm component found; checked plugins/velquine_plugin_sample.wasm and target/wasm32-wasip3");
}

std::string inject_entry_func(std::string input, const std::optional<std::string>& entry_func) {
  if (!entry_func) return input;
  const std::string_view name = trim(*entry_func);
  if (name.empty()) return input;
  // Read as the daemon reads JSON: a text it refuses (a number out of range, nesting past its
  // limit) goes to the guest as it came, not rewritten from another reader's idea of it.
  json value;
  try {
    value = vq::json::parse_value(input);
  } catch (const std::exception&) {
    return input;
  }
  if (!value.is_object()) return input;
  value["_entry_func"] = std::string(name);
  try {
    return value.dump();  // nlohmann keeps object members sorted by key
  } catch (const std::exception&) {
    return input;
  }
}

extension::NetworkPermissions plugin_network_permissions(const std::optional<json>& permissions) {
  if (!permissions) return {};
  const json* chosen = &*permissions;
  static const json::json_pointer kNested("/velquine/permissions/network");
  if (permissions->is_object() && permissions->contains("network")) {
    chosen = &permissions->at("network");
  } else if (permissions->contains(kNested)) {
    // Looked up before it is taken: every plugin call reads these, and a throw for the usual
    // absent path cost more than the rest of the reading.
    chosen = &permissions->at(kNested);
  }
  auto read = extension::read_network_permissions(*chosen);
  if (auto* network = std::get_if<extension::NetworkPermissions>(&read)) return *network;
  return {};
}

}  // namespace vq::plugin
