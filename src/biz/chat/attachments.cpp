#include "biz/chat/attachments.hpp"

#include "common/util/unicode.hpp"

namespace vq::chat {
namespace {

std::optional<std::string> non_blank(std::optional<std::string> v) {
  if (v && trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

ChatFileDescriptor make_file_descriptor_default_mime(const std::string& attachment_id, StoredAttachmentFile stored,
                                                     std::optional<std::string> name,
                                                     std::optional<std::string> mime_type) {
  ChatFileDescriptor d;
  d.attachment_id = attachment_id;
  d.size_bytes = stored.bytes.size();
  if (stored.metadata) {
    if (!trim(stored.metadata->name).empty()) name = stored.metadata->name;
    if (!trim(stored.metadata->mime_type).empty()) mime_type = stored.metadata->mime_type;
  }
  d.name = non_blank(std::move(name)).value_or(attachment_id);
  d.mime_type = non_blank(std::move(mime_type)).value_or("application/octet-stream");
  d.bytes = std::move(stored.bytes);
  return d;
}

}  // namespace vq::chat
