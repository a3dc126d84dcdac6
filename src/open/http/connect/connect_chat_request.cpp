#include "open/http/connect/connect_chat_request.hpp"

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "open/http/connect/connect_reply.hpp"

#include <nlohmann/json.hpp>

namespace vq::http {
namespace {

using nlohmann::json;
using Part = chat::ChatContentPart;

constexpr std::size_t kMaxIdBytes = 80;
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxMimeBytes = 100;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The first of `names` that the object has, whatever its value.
const json* first_present(const json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return nullptr;
  for (const char* name : names)
    if (auto it = object.find(name); it != object.end()) return &*it;
  return nullptr;
}

std::optional<std::string> first_present_field(const json& object, std::initializer_list<const char*> names,
                                               std::size_t max_bytes) {
  const json* value = first_present(object, names);
  return value ? trimmed_string_field(*value, max_bytes) : std::nullopt;
}

std::string part_type(const json& part) {
  const json* type = first_present(part, {"type"});
  if (!type || !type->is_string()) return {};
  return ascii_lower(trim(type->get_ref<const std::string&>()));
}

}  // namespace

std::optional<std::string> trimmed_string_field(const json& value, std::size_t max_bytes) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim(value.get_ref<const std::string&>());
  if (text.empty() || text.size() > max_bytes) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> attachment_id_field(const json& value) {
  auto id = trimmed_string_field(value, kMaxIdBytes);
  if (!id) return std::nullopt;
  for (char c : *id)
    if (!is_id_char(c)) return std::nullopt;
  return id;
}

ChatStreamContent read_chat_stream_content(const json& request) {
  ChatStreamContent out;
  std::vector<std::string> texts;
  const json* content = first_present(request, {"content"});
  if (content && content->is_array()) {
    for (const json& element : *content) {
      const std::string type = part_type(element);
      if (type == "text") {
        const json* text = first_present(element, {"text"});
        if (!text || !text->is_string()) continue;
        const auto& value = text->get_ref<const std::string&>();
        if (trim(value).empty()) continue;
        texts.push_back(value);
        Part part;
        part.text = value;
        out.parts.push_back(std::move(part));
      } else if (type == "image" || type == "file" || type.empty()) {
        const json* id_value = first_present(element, {"attachmentId", "attachment_id"});
        auto id = id_value ? attachment_id_field(*id_value) : std::nullopt;
        if (!id) continue;
        StreamAttachment attachment{*id, first_present_field(element, {"name"}, kMaxNameBytes),
                                    first_present_field(element, {"mimeType", "mime_type"}, kMaxMimeBytes)};
        Part part;
        part.kind = type == "file" ? Part::Kind::file : Part::Kind::image;
        part.attachment_id = attachment.id;
        part.name = attachment.name;
        part.mime_type = attachment.mime_type;
        out.parts.push_back(std::move(part));
        out.attachments.push_back(std::move(attachment));
      }
    }
  }
  if (const json* ids = first_present(request, {"attachmentIds"}); ids && ids->is_array()) {
    for (const json& element : *ids) {
      auto id = attachment_id_field(element);
      if (!id) continue;
      bool listed = false;
      for (const auto& a : out.attachments) listed = listed || a.id == *id;
      if (!listed) out.attachments.push_back(StreamAttachment{*id, std::nullopt, std::nullopt});
    }
  }
  if (!texts.empty()) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) out.prompt += "\n\n";
      out.prompt += texts[i];
    }
  } else if (auto prompt = first_string_field(request, {"content", "userPrompt", "user_prompt", "prompt", "message"});
             prompt && !trim(*prompt).empty()) {
    out.prompt = std::move(*prompt);
  }
  return out;
}

std::vector<std::string> read_queue_item_ids(const json& request) {
  std::vector<std::string> ids;
  const json* value = first_present(request, {"queueItemIds", "queue_item_ids"});
  if (!value || !value->is_array()) return ids;
  for (const json& element : *value)
    if (element.is_string()) ids.push_back(element.get<std::string>());
  return ids;
}

}  // namespace vq::http
