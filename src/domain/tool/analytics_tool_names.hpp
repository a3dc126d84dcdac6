#pragma once
// The one spelling under which usage analytics stores, groups and compares tool names.
#include <string>
#include <string_view>

namespace vq::analytics {

// "@package:tool" for any non-blank name (legacy and alternative spellings mapped); "" for
// a blank one. Never fails.
std::string canonical_analytics_tool_name(std::string_view name);

// Whether the tool, in its canonical spelling, is one of the core image, video, audio or music
// generators.
bool is_media_generation_tool(std::string_view name);

}  // namespace vq::analytics
