#include "biz/chat/attachment_store.hpp"

#include "common/error.hpp"

namespace vq::chat {

LoadedAttachment MissingAttachmentStore::read_stored_attachment(const std::string& id) {
  fail("NOT_FOUND", "attachment not found: " + id);
}

FileDescriptor make_file_descriptor_default_mime(const std::string& attachment_id, LoadedAttachment stored,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& mime_type) {
  FileDescriptor d;
  d.attachment_id = attachment_id;
  const StoredAttachment* record = stored.record ? &*stored.record : nullptr;
  if (record && !record->name.empty()) d.name = record->name;
  else d.name = name.value_or(attachment_id);
  if (record && !record->mime_type.empty()) d.mime_type = record->mime_type;
  else d.mime_type = mime_type.value_or("application/octet-stream");
  d.size_bytes = stored.bytes.size();
  d.bytes = std::move(stored.bytes);
  return d;
}

}  // namespace vq::chat
