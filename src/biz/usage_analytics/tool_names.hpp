#pragma once
// The one spelling under which usage analytics stores, groups and compares tool names.
#include <string>
#include <string_view>

namespace vq::analytics {

// "@package:tool" for any non-blank name (legacy and alternative spellings mapped); "" for
// a blank one. Never fails.
std::string canonical_analytics_tool_name(std::string_view name);

}  // namespace vq::analytics
