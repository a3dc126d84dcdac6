#include "biz/chat/chat_runtime.hpp"

#include <nlohmann/json.hpp>

namespace vq::chat {

nlohmann::json steer_outcome_json(const SteerOutcome& o) {
  nlohmann::json out = {{"steerId", o.steer_id}, {"sessionId", o.session_id}};
  switch (o.status) {
    case SteerOutcome::Status::steered:
      out["status"] = "steered";
      out["turnId"] = o.turn_id;
      break;
    case SteerOutcome::Status::degraded_new_turn:
      out["status"] = "degraded_new_turn";
      out["turnId"] = o.turn_id;
      break;
    case SteerOutcome::Status::degraded_queued:
      out["status"] = "degraded_queued";
      out["queueItem"] = o.queue_item ? serialize_chat_queue_item(*o.queue_item) : nlohmann::json(nullptr);
      break;
  }
  return out;
}

}  // namespace vq::chat
