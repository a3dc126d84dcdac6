#pragma once
// What the HTTP faces need of the stored user feedback on tools.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/error.hpp"

namespace vq::feedback {

// A failure of the feedback store that knows the HTTP status it should be answered with.
class ToolFeedbackError : public Error {
 public:
  ToolFeedbackError(unsigned status, std::string message) : Error(std::move(message)), status_(status) {}
  unsigned status() const noexcept { return status_; }

 private:
  unsigned status_;
};

class ToolFeedbackService {
 public:
  virtual ~ToolFeedbackService() = default;
  // The stored feedback, at most `limit` (1 to 200) entries, as a JSON value. Blocking: run it
  // on the blocking pool. Throws ToolFeedbackError.
  virtual nlohmann::json list_tool_feedback(std::size_t limit) = 0;
  // Marks every entry with that id resolved; the receipt {"feedbackId", "status":
  // "resolved", "resolvedAtUnixMs"}. Blocking. Throws ToolFeedbackError (400, 404 or 500).
  virtual nlohmann::json resolve_feedback(const std::string& feedback_id, const std::string& resolution);
};

}  // namespace vq::feedback
