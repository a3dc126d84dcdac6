#pragma once
// Small text helpers used inside the team modules.
#include <string>
#include <string_view>

namespace vq::team {

std::string ascii_lower(std::string_view text);

}  // namespace vq::team
