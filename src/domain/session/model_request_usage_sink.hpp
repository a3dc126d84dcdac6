#pragma once
// Where a chat turn hands each finished model request for usage analytics. The turn calls it
// once the request's assistant message exists; the sink must return at once and never fail:
// recording happens later, off the turn's path.
#include <cstdint>
#include <string>

#include "domain/session/session_records.hpp"

namespace vq::session {

struct FinishedModelRequest {
  std::string turn_status;  // "completed", "failed" or "stopped"
  std::int64_t start_unix_ms = 0;
  std::int64_t end_unix_ms = 0;
  StoredSessionMessage message;  // the assistant message, metadata and replay messages included
};

class ModelRequestUsageSink {
 public:
  virtual ~ModelRequestUsageSink() = default;
  virtual void model_request_finished(FinishedModelRequest request) noexcept = 0;
};

}  // namespace vq::session
