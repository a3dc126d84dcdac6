#pragma once
// The one spelling under which usage analytics stores, groups and compares tool names, and the
// current id under which a turn runs and replays a tool named in an older spelling.
#include <string>
#include <string_view>

namespace vq::analytics {

// "@package:tool" for any non-blank name (legacy and alternative spellings mapped); "" for
// a blank one. Never fails.
std::string canonical_analytics_tool_name(std::string_view name);

// The id a tool call names, as a turn runs it and replays it: a legacy core spelling becomes its
// canonical id, another spelling of a core tool its canonical core id; anything else (MCP and
// extension ids, names no tool has) stays as written, trimmed.
std::string current_tool_id(std::string_view name);

// Whether the tool, in its canonical spelling, is one of the core image, video, audio or music
// generators.
bool is_media_generation_tool(std::string_view name);

}  // namespace vq::analytics
