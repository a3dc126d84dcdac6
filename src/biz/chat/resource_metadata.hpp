#pragma once
// The files and images a turn's tool calls wrote, read or produced, collected for the assistant
// message's "referencedResources": one entry per path, in first-seen order, a later entry for
// the same path replacing the earlier one where it stands.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::chat {

// Adds the references of one ok tool result; `path`, `bytes` and `sha256` are the result facts
// the caller derived from the tool's own value.
void build_resource_references(std::vector<nlohmann::json>& resources, std::string_view tool_id,
                               const nlohmann::json& value, const std::string& path, std::uint64_t bytes,
                               const std::optional<std::string>& sha256);

// Replaces the first entry with the same string "path" in place, else appends; an entry
// without a string "path" is dropped.
void upsert_resource_reference(std::vector<nlohmann::json>& resources, nlohmann::json entry);

}  // namespace vq::chat
