#pragma once
// Uploaded attachments under D/attachments: the content file D/attachments/<id> and its
// hidden metadata file D/attachments/.<id>.json. Saving writes both (metadata atomically);
// lookup checks the id before any path is built and keeps every path inside the folder,
// links included.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json/strict.hpp"

namespace vq::attachments {

// The metadata kept beside an attachment's content.
struct StoredAttachment {
  std::string id;
  std::string name;
  std::string mime_type;  // "application/octet-stream" when the uploader gave none
  std::uint64_t size_bytes = 0;
  std::string content_hash;
  std::int64_t created_at_unix_ms = 0;
  bool operator==(const StoredAttachment&) const = default;
};

// One attachment read back: its bytes and, when the metadata file exists, its record.
struct LoadedAttachment {
  std::string bytes;
  std::optional<StoredAttachment> record;
};

// Reads attachments back by id; the chat and Connect faces depend only on this.
class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;
  // Blocking. Throws vq::Error with the texts of read_stored_attachment below.
  virtual LoadedAttachment read_stored_attachment(const std::string& id) = 0;
};

// "att_" + creation ms as lower-case hex (at least 8 digits) + counter as lower-case hex
// (at least 4 digits). Negative times count as 0.
std::string format_attachment_id(std::int64_t created_at_unix_ms, std::uint64_t counter);
// The fingerprint of the content: a 64-bit multiply-by-33 XOR hash from 5381 as 16 hex
// digits, followed by the length as at least 8 hex digits.
std::string attachment_content_hash(std::string_view bytes);

// Saves the content and its metadata under D/attachments with a fresh id. Blocking. Throws
// vq::Error: "failed to create attachments dir: ...", "failed to write attachment <path>: ...",
// "failed to save attachment metadata: ..." (the content file is removed again then).
StoredAttachment save_attachment(const std::filesystem::path& data_dir, std::string_view name,
                                 std::string_view mime_type, std::string_view bytes);

// Streams one upload into the store: the id and time are taken when the writer is made, the
// content goes to a hidden temporary file of the attachments folder as it arrives, never held
// whole in memory, and commit moves it to attachments/<id> and writes its metadata. A writer
// dropped before commit removes its temporary file.
// Blocking. Failure texts as save_attachment's.
class AttachmentWriter {
 public:
  explicit AttachmentWriter(const std::filesystem::path& data_dir);
  ~AttachmentWriter();
  AttachmentWriter(const AttachmentWriter&) = delete;
  AttachmentWriter& operator=(const AttachmentWriter&) = delete;

  void write(std::string_view bytes);
  std::uint64_t size() const noexcept { return size_; }
  const std::string& id() const noexcept { return id_; }
  StoredAttachment commit(std::string_view name, std::string_view mime_type);

 private:
  std::string write_failure(const std::error_code& ec) const;

  std::filesystem::path data_dir_;
  std::int64_t created_at_unix_ms_;
  std::string id_;
  std::filesystem::path content_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::uint64_t hash_ = 5381;
  std::uint64_t size_ = 0;
};

// Reads the content whole with its metadata (none when the metadata file is absent). Blocking.
// Throws vq::Error: "[INVALID_ARGUMENT] invalid attachment id", "[NOT_FOUND] ...",
// "[PERMISSION_DENIED] attachment escapes its store", "[IO_ERROR] ...".
LoadedAttachment read_stored_attachment(const std::filesystem::path& data_dir, std::string_view id);

// The attachment loader over one data directory; holds nothing but the path.
class FileAttachmentStore final : public AttachmentStore {
 public:
  explicit FileAttachmentStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  LoadedAttachment read_stored_attachment(const std::string& id) override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace vq::attachments

namespace vq::json {
template <>
struct Record<attachments::StoredAttachment> {
  using A = attachments::StoredAttachment;
  static constexpr std::string_view name = "StoredAttachment";
  static constexpr auto fields =
      std::tuple{req("id", &A::id),           req("name", &A::name),
                 req("mime_type", &A::mime_type), req("size_bytes", &A::size_bytes),
                 req("content_hash", &A::content_hash), req("created_at_unix_ms", &A::created_at_unix_ms)};
};
}  // namespace vq::json
