#pragma once
// The model form of a session's stored history for a new turn.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/session/model_message.hpp"
#include "domain/session/session_records.hpp"

namespace vq::chat {

inline constexpr std::string_view kSystemEventMarker = "[系统任务事件，不是用户发言]";

// An image that may go to a model: its bytes and media type as they should be sent, or
// nothing when it must not be sent.
struct PreparedImage {
  std::string bytes;
  std::string media_type;
};
using ImagePreparer = std::function<std::optional<PreparedImage>(std::string bytes, std::string media_type)>;

// The preparer of model input images (prepare_image_for_model); blocking.
ImagePreparer model_image_preparer();

struct ConvertedHistory {
  std::vector<ModelMessage> messages;
  std::optional<std::uint64_t> reported_prompt_tokens;
};

// The newest positive integer "lastPromptTokens" of the messages' metadata.
std::optional<std::uint64_t> reported_prompt_tokens(const std::vector<session::StoredSessionMessage>& stored);

// Event rows are left out, replay messages stand in for their stored message (with their
// images checked by `prepare`, which may be empty to accept every decodable image), and
// assistant replies lose their turn-end self-review appendix.
// The rows are taken: their texts move into the messages.
ConvertedHistory convert_stored_history(std::vector<session::StoredSessionMessage> stored, const ImagePreparer& prepare);

// The history a turn starts from, converted, or why it could not be read or converted.
struct TurnHistoryRead {
  ConvertedHistory converted;
  std::optional<std::string> error;
};

// The history before a turn from the session's active rows read once the turn's start was
// stored (or the read's `error`), with the turn's own stored `input` added unless the rows hold
// it already, so the model gets it exactly once. Blocking: replayed images are checked.
TurnHistoryRead history_before_turn(std::vector<session::StoredSessionMessage> rows, std::exception_ptr error,
                                    const std::optional<session::StoredSessionMessage>& input);

// The user message for input that the system gives a turn, marked once.
ModelMessage system_event_input(std::string_view content);

}  // namespace vq::chat
