// The chat runtime's queue continuation defaults: a runtime that does not override them
// shares one process-wide set of session queue locks and cannot start queued turns.
#include "biz/chat/chat_runtime.hpp"

#include "common/error.hpp"

namespace vq::chat {

rt::KeyedMutexes& default_session_queue_locks() {
  static rt::KeyedMutexes locks;
  return locks;
}

rt::Task<std::string> ChatRuntime::start_queued_turn(ExecutionContext, std::vector<ChatQueueItem>) {
  // A runtime without an attachment loader cannot turn queued input into a turn.
  throw Error("[INTERNAL] attachment loader is not configured");
  co_return std::string();
}

}  // namespace vq::chat
