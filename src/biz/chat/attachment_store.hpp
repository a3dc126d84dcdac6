#pragma once
// Uploaded attachments as the chat faces read them back: the content bytes with the stored
// metadata, and the file descriptor a turn carries for each attachment of its message.
#include <cstdint>
#include <optional>
#include <string>

#include "infra/attachment_store/attachment_store.hpp"

namespace vq::chat {

// The store's records and its read interface, under the names the chat faces use.
using attachments::AttachmentStore;
using attachments::LoadedAttachment;
using attachments::StoredAttachment;

// What a turn carries for one attachment of its message.
struct FileDescriptor {
  std::string attachment_id;
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string bytes;
  std::optional<std::string> content_location;
  friend bool operator==(const FileDescriptor&, const FileDescriptor&) = default;
};

// Stands in while no attachment store runs: every attachment is missing.
class MissingAttachmentStore final : public AttachmentStore {
 public:
  LoadedAttachment read_stored_attachment(const std::string& id) override;
};

// The stored name and MIME type; without them the given ones (the name defaulting to the id,
// the MIME type to "application/octet-stream"). Never fails.
FileDescriptor make_file_descriptor_default_mime(const std::string& attachment_id, LoadedAttachment stored,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& mime_type);

}  // namespace vq::chat
