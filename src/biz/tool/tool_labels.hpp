#pragma once
// The short Chinese label shown wherever a tool call is shown to the user: a label the caller
// or an extension gave, else the fixed label of a built-in or common tool, else the label of the
// id's last verb, else "调用扩展能力". Never empty; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace vq::tool {

std::string tool_display_name(std::string_view tool_id, const std::optional<std::string>& preferred = std::nullopt);
// True for a text that reads as an id rather than a label (never shown as one).
bool looks_like_tool_id(std::string_view text);

}  // namespace vq::tool
