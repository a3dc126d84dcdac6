#pragma once
// Turns the JSON arguments of a runtime-backed tool call into the plugin invocation: the
// credential, base URL and proxy that provider drivers inject are taken out of the arguments,
// media references become numbered media handles, and the guest gets its environment, its
// config folder and (for the core package) the user's .codex folder to read.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/extension/plugin_runtime.hpp"

namespace vq::extension {

class PluginToolRuntime;

// Never fails.
PluginInvocation build_plugin_invocation(const PluginToolRuntime& tool, nlohmann::json arguments);

// Replaces every data URL or regular file named in `value` (a string, an array of them, or an
// object's "uri", "url", "path" and "file") by its handle "media://N", appending new media to
// `entries`; the same medium met twice keeps one handle. A file counts only as `files` resolves
// it (inside the folders the call may read); without `files` only data URLs do. Any other
// string is left as it is.
void collect_media_reference(nlohmann::json& value, std::vector<MediaHandleEntry>& entries,
                             const std::function<std::optional<std::filesystem::path>(std::string_view)>& files);

// The first of `keys` whose value is a string that is not blank, trimmed.
std::optional<std::string> first_string_argument(const nlohmann::json& arguments,
                                                 std::initializer_list<std::string_view> keys);

}  // namespace vq::extension
