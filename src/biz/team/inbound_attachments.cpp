#include "biz/team/inbound_attachments.hpp"

#include "biz/chat/vision.hpp"
#include "common/error.hpp"
#include "common/util/base64.hpp"
#include "common/util/unicode.hpp"

namespace vq::team {
namespace {

using nlohmann::json;

std::optional<std::string> non_blank_string(const json& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end() || !it->is_string() || trim(it->get_ref<const std::string&>()).empty()) return std::nullopt;
  return it->get<std::string>();
}

// The last "/" component with separators and ".." neutralised; none when nothing usable is left.
std::optional<std::string> sanitize_file_name(const std::string& raw) {
  std::string name = raw.substr(raw.rfind('/') == std::string::npos ? 0 : raw.rfind('/') + 1);
  for (char& c : name)
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  for (auto at = name.find(".."); at != std::string::npos; at = name.find("..", at + 1)) name.replace(at, 2, "_");
  std::string trimmed(trim(name));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  return trimmed;
}

bool has_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < name.size();
}

std::string_view extension_for(const std::string& mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg" || mime == "image/jpg") return ".jpg";
  if (mime == "image/webp") return ".webp";
  if (mime == "image/gif") return ".gif";
  return ".bin";
}

std::string decode_attachment(std::string text) {
  constexpr std::string_view kMarker = ";base64,";
  if (const auto at = text.find(kMarker); at != std::string::npos) text.erase(0, at + kMarker.size());
  auto bytes = base64_decode(text);
  if (!bytes) {
    throw Error("[INVALID_ARGUMENT] inbound attachment is not valid base64: "
                "invalid symbol, length or padding for the standard alphabet");
  }
  if (bytes->empty()) throw Error("[INVALID_ARGUMENT] inbound attachment is empty");
  if (bytes->size() > kMaxInboundAttachmentBytes) throw Error("[INVALID_ARGUMENT] inbound attachment exceeds 50MiB");
  return std::move(*bytes);
}

}  // namespace

std::string inbound_attachment_mime(std::string_view bytes, const std::optional<std::string>& declared) {
  if (const auto kind = chat::sniff_image_format(bytes); kind && *kind != chat::ImageKind::bmp)
    return std::string(chat::image_kind_media_type(*kind));
  if (declared && !trim(*declared).empty()) return std::string(trim(*declared));
  return "application/octet-stream";
}

std::string inbound_attachment_name(const json& element, const std::string& mime) {
  if (auto given = non_blank_string(element, "name")) {
    if (auto name = sanitize_file_name(*given); name && has_extension(*name)) return *name;
  }
  std::string base = "attachment";
  for (const char* key : {"imageKey", "fileKey"}) {
    if (auto value = non_blank_string(element, key)) {
      base = sanitize_file_name(*value).value_or("attachment");
      break;
    }
  }
  if (!has_extension(base)) base += extension_for(mime);
  return base;
}

std::vector<attachments::StoredAttachment> store_inbound_attachments(const std::filesystem::path& data_dir,
                                                                     json& payload) {
  std::vector<attachments::StoredAttachment> stored;
  if (!payload.is_object()) return stored;
  const auto list = payload.find("attachments");
  if (list == payload.end() || !list->is_array()) return stored;
  for (json& element : *list) {
    if (!element.is_object()) continue;
    auto data = non_blank_string(element, "dataBase64");
    if (!data) data = non_blank_string(element, "bytesBase64");
    if (!data) continue;
    const std::string bytes = decode_attachment(std::move(*data));
    const std::string mime = inbound_attachment_mime(bytes, non_blank_string(element, "mimeType"));
    const std::string name = inbound_attachment_name(element, mime);
    auto saved = attachments::save_attachment(data_dir, name, mime, bytes);
    element.erase("dataBase64");
    element.erase("bytesBase64");
    element["attachmentId"] = saved.id;
    element["name"] = saved.name;
    element["mimeType"] = saved.mime_type;
    element["sizeBytes"] = saved.size_bytes;
    stored.push_back(std::move(saved));
  }
  return stored;
}

std::string append_attachment_hint(std::string message, const std::vector<std::string>& workspace_paths) {
  std::string list;
  for (const auto& path : workspace_paths) {
    if (!list.empty()) list += ", ";
    list += path;
  }
  const std::string hint = "workspaceAttachments: [" + list + "]\n入站附件原图已自动无损保存至当前工作目录: " + list +
                           "，可直接读取或传给脚本，无需重复调用 resource.download";
  constexpr std::string_view kClose = "</channel_context>";
  if (const auto at = message.find(kClose); at != std::string::npos) {
    message.insert(at, hint + "\n");
    return message;
  }
  return message + "\n\n<channel_context>\n" + hint + "\n</channel_context>";
}

}  // namespace vq::team
