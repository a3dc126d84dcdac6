#pragma once
// What the Connect chat stream reads from its request: the content parts, the attachments to
// resolve, the prompt text and the queue items. Reading never fails: parts and ids that are
// not acceptable are left out.
#include "biz/chat/chat_runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vq::http {

// The value trimmed when it is a string of 1 to `max_bytes` bytes after trimming; a longer
// text is dropped, not cut.
std::optional<std::string> trimmed_string_field(const nlohmann::json& value, std::size_t max_bytes);
// A trimmed string of 1 to 80 bytes made only of ASCII letters, digits, "-" and "_".
std::optional<std::string> attachment_id_field(const nlohmann::json& value);

// One attachment to resolve: from an image or file part (with its optional name and MIME
// type), or from `attachmentIds` (with neither).
struct StreamAttachment {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  friend bool operator==(const StreamAttachment&, const StreamAttachment&) = default;
};

struct ChatStreamContent {
  std::vector<chat::ChatContentPart> parts;
  std::vector<StreamAttachment> attachments;
  std::string prompt;  // the text parts joined by a blank line, else the plain prompt member
};

ChatStreamContent read_chat_stream_content(const nlohmann::json& request);

// The string elements of the first present of `queueItemIds`, `queue_item_ids` when it is an
// array; else none.
std::vector<std::string> read_queue_item_ids(const nlohmann::json& request);

}  // namespace vq::http
