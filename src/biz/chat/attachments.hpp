#pragma once
// Attachments as the chat runtime receives them: the stored record read back from the
// attachment store, and the file descriptor handed to a turn.
#include <cstdint>
#include <optional>
#include <string>

namespace vq::chat {

// The metadata kept beside an uploaded attachment.
struct StoredAttachment {
  std::string id;
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string content_hash;
  std::int64_t created_at_unix_ms = 0;
};

// One attachment read back: its content and, when the store keeps one, its metadata.
struct StoredAttachmentFile {
  std::string bytes;
  std::optional<StoredAttachment> metadata;
};

// What a turn receives for one attachment.
struct ChatFileDescriptor {
  std::string attachment_id;
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string bytes;
  bool operator==(const ChatFileDescriptor&) const = default;
};

class AttachmentReader {
 public:
  virtual ~AttachmentReader() = default;
  // Blocking. Throws vq::Error, e.g. "[NOT_FOUND] attachment not found: <id>".
  virtual StoredAttachmentFile read_stored_attachment(const std::string& attachment_id) = 0;
};

// The stored name and MIME type win; without them the caller's name (else the id) and MIME
// type (else "application/octet-stream"). Never fails.
ChatFileDescriptor make_file_descriptor_default_mime(const std::string& attachment_id, StoredAttachmentFile stored,
                                                     std::optional<std::string> name,
                                                     std::optional<std::string> mime_type);

}  // namespace vq::chat
