#pragma once
// What every plugin call does before the guest runs, on the daemon's side: find the component
// file, tell the guest its entry function, and read the extension's network permissions.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/extension/network_permissions.hpp"

namespace vq::plugin {

// The given path when something exists there ("specified wasm component does not exist: "
// otherwise); without one the first sample component candidate that exists, next to the
// executable first ("no wasm component found; ..." when none does). Throws vq::Error.
std::filesystem::path resolve_plugin_component_path(const std::optional<std::filesystem::path>& given);

// The input with "_entry_func" set to the trimmed entry name, written compactly with sorted
// keys; unchanged when the name is blank or the input is not a JSON object.
std::string inject_entry_func(std::string input, const std::optional<std::string>& entry_func);

// The network permissions of a call: the value's "network" member, else the value at
// "/velquine/permissions/network", else the whole value; unreadable or absent: none.
extension::NetworkPermissions plugin_network_permissions(const std::optional<nlohmann::json>& permissions);

}  // namespace vq::plugin
