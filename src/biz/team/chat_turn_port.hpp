#pragma once
// The chat runtime seen as the team orchestrator's turn port.
#include <memory>

#include "biz/team/turn_port.hpp"

namespace vq::chat {
class TurnRuntime;
}

namespace vq::team {

std::shared_ptr<TeamTurnPort> chat_turn_port(std::shared_ptr<chat::TurnRuntime> runtime);

}  // namespace vq::team
