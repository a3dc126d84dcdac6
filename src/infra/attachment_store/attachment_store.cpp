#include "infra/attachment_store/attachment_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/path_within.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::attachments {

namespace stdfs = std::filesystem;

namespace {

// Every save of the process takes the next value, so two saves in one millisecond differ.
std::atomic<std::uint64_t> g_save_counter{0};

std::string hex_padded(std::uint64_t value, int min_digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", min_digits, static_cast<unsigned long long>(value));
  return buf;
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Throws the "failed to ..." text of the metadata write.
void write_metadata(const stdfs::path& path, const StoredAttachment& record) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) throw Error("failed to create " + path.string() + ": " + os_error_text(ec));
  // The reader only accepts UTF-8; a record it could not read back is refused here instead.
  if (!is_valid_utf8(record.name) || !is_valid_utf8(record.mime_type))
    throw Error("failed to encode " + path.string() + ": attachment name or media type is not valid UTF-8");
  atomic_write_file(path, json::to_text(record, 2), AtomicWriteOptions::storage());
}

[[noreturn]] void fail_io(std::string_view prefix, const std::error_code& ec) {
  fail("IO_ERROR", std::string(prefix) + os_error_text(ec));
}

}  // namespace

std::string format_attachment_id(std::int64_t created_at_unix_ms, std::uint64_t counter) {
  const auto ms = static_cast<std::uint64_t>(created_at_unix_ms < 0 ? 0 : created_at_unix_ms);
  return "att_" + hex_padded(ms, 8) + hex_padded(counter, 4);
}

std::string attachment_content_hash(std::string_view bytes) {
  std::uint64_t h = 5381;
  for (unsigned char b : bytes) h = (h * 33) ^ b;
  return hex_padded(h, 16) + hex_padded(bytes.size(), 8);
}

StoredAttachment save_attachment(const stdfs::path& data_dir, std::string_view name, std::string_view mime_type,
                                 std::string_view bytes) {
  AttachmentWriter writer(data_dir);
  writer.write(bytes);
  return writer.commit(name, mime_type);
}

AttachmentWriter::AttachmentWriter(const stdfs::path& data_dir)
    : data_dir_(data_dir), created_at_unix_ms_(std::max<std::int64_t>(unix_ms(), 0)) {
  // The id and its time are the upload's start; the content goes to a hidden temporary that
  // becomes attachments/<id> whole, and failures name that file.
  id_ = format_attachment_id(created_at_unix_ms_, g_save_counter.fetch_add(1, std::memory_order_relaxed));
  const stdfs::path dir = layout::attachments_dir(data_dir);
  content_ = dir / id_;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw Error("failed to create attachments dir: " + os_error_text(ec));
  std::string pattern = (dir / ".upload-XXXXXX").string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw Error(write_failure(errno_code()));
  temp_ = pattern;
}

std::string AttachmentWriter::write_failure(const std::error_code& ec) const {
  return "failed to write attachment " + content_.string() + ": " + os_error_text(ec);
}

AttachmentWriter::~AttachmentWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) {
    std::error_code ec;
    stdfs::remove(temp_, ec);
  }
}

void AttachmentWriter::write(std::string_view bytes) {
  if (fd_ < 0) throw Error("failed to write attachment " + content_.string() + ": the upload is closed");
  for (unsigned char b : bytes) hash_ = (hash_ * 33) ^ b;
  size_ += bytes.size();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(write_failure(errno_code()));
    }
    done += static_cast<std::size_t>(n);
  }
}

StoredAttachment AttachmentWriter::commit(std::string_view name, std::string_view mime_type) {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) throw Error("failed to write attachment " + content_.string() + ": the upload is closed");
  if (::close(fd) != 0) throw Error(write_failure(errno_code()));
  StoredAttachment record;
  record.id = id_;
  const stdfs::path& content = content_;
  if (::rename(temp_.c_str(), content.c_str()) != 0) throw Error(write_failure(errno_code()));
  temp_.clear();
  record.name = std::string(name);
  record.mime_type = trim(mime_type).empty() ? std::string("application/octet-stream") : std::string(mime_type);
  record.size_bytes = size_;
  record.content_hash = hex_padded(hash_, 16) + hex_padded(size_, 8);
  record.created_at_unix_ms = created_at_unix_ms_;
  try {
    write_metadata(layout::attachment_metadata_path(data_dir_, record.id), record);
  } catch (const std::exception& e) {
    std::string text = std::string("failed to save attachment metadata: ") + e.what();
    std::error_code rm;
    if (!stdfs::remove(content, rm) && rm) text += "; failed to remove attachment: " + os_error_text(rm);
    throw Error(std::move(text));
  }
  return record;
}

LoadedAttachment read_stored_attachment(const stdfs::path& data_dir, std::string_view id) {
  // The id is checked before it becomes part of any path.
  if (!layout::is_attachment_id(id)) fail("INVALID_ARGUMENT", "invalid attachment id");
  const stdfs::path dir = layout::attachments_dir(data_dir);
  std::error_code ec;
  const stdfs::path store = stdfs::canonical(dir, ec);
  if (ec) fail("NOT_FOUND", "attachment store is unavailable: " + os_error_text(ec));
  const stdfs::path content = stdfs::canonical(store / std::string(id), ec);
  if (ec) fail("NOT_FOUND", "attachment not found: " + os_error_text(ec));
  if (!path_within(store, content)) fail("PERMISSION_DENIED", "attachment escapes its store");

  LoadedAttachment out;
  auto bytes = read_file(content, ec, kWholeReadBound, Links::follow);
  if (!bytes) fail_io("", ec);
  out.bytes = std::move(*bytes);

  const stdfs::path meta_path = layout::attachment_metadata_path(data_dir, id);
  const stdfs::path meta = stdfs::canonical(meta_path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) fail_io("cannot resolve attachment metadata: ", ec);
    struct stat st {};
    if (::lstat(meta_path.c_str(), &st) == 0) fail_io("cannot resolve attachment metadata: ", ec);
    if (errno == ENOENT) return out;  // no metadata was ever written
    fail_io("cannot inspect attachment metadata: ", errno_code());
  }
  const stdfs::path store_again = stdfs::canonical(dir, ec);
  if (ec) fail_io("cannot resolve attachment store: ", ec);
  if (!path_within(store_again, meta)) fail("PERMISSION_DENIED", "attachment metadata escapes its store");

  auto text = read_file(meta, ec, kConfigReadBound, Links::follow);
  if (!text) fail_io("", ec);
  try {
    out.record = json::from_text<StoredAttachment>(*text);
  } catch (const std::exception& e) {
    fail("IO_ERROR", std::string("invalid attachment metadata: ") + e.what());
  }
  if (out.record->id != id) fail("IO_ERROR", "attachment metadata id mismatch");
  return out;
}

LoadedAttachment FileAttachmentStore::read_stored_attachment(const std::string& id) {
  return attachments::read_stored_attachment(data_dir_, id);
}

}  // namespace vq::attachments
