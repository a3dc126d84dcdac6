#pragma once
// Ids made by the team stores: a prefix and 32 lower-case hex digits of a random UUID.
#include <string>

namespace vq::team {

std::string new_team_id();    // "team_" + 32 hex
std::string new_member_id();  // "mbr_" + 32 hex

}  // namespace vq::team
