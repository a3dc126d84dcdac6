#include "infra/session_queue/chat_queue_file_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <mutex>

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::session {

namespace fs = std::filesystem;

namespace {

// The document as this store writes it: records in field order, pretty-printed, and an item's
// absent model target written as null.
std::string document_text(const ChatQueueDocument& document) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, bucket] : document) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["sessionId"] = bucket.sessionId;
    b["projectId"] = bucket.projectId;
    b["mode"] = bucket.mode;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : bucket.items) {
      auto obj = nlohmann::ordered_json::parse(json::to_text(item));
      if (!item.modelTarget) obj["modelTarget"] = nullptr;
      items.push_back(std::move(obj));
    }
    b["items"] = std::move(items);
    out[key] = std::move(b);
  }
  return out.dump(2);
}

// Writes `bytes` to `path` (created or truncated); the error of the first failing call.
std::error_code write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code err;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = {errno, std::generic_category()};
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash never leaves an empty document in place of the old one.
  if (!err && ::fsync(fd) != 0) err = {errno, std::generic_category()};
  if (::close(fd) != 0 && !err) err = {errno, std::generic_category()};
  return err;
}

}  // namespace

ChatQueueDocument ChatQueueFileStore::load_all() const {
  std::shared_lock lk(mu_);
  std::error_code ec;
  auto text = vq::read_file(path_, ec);
  if (!text) return {};
  try {
    return parse_chat_queue_document(*text);
  } catch (const std::exception&) {
    return {};
  }
}

void ChatQueueFileStore::save_all(const ChatQueueDocument& document) const {
  std::unique_lock lk(mu_);
  std::error_code ec;
  if (fs::exists(path_, ec)) {
    auto text = vq::read_file(path_, ec);
    if (!text) throw vq::Error("[INTERNAL] failed to read chat queues: " + os_error_text(ec));
    if (!vq::trim(*text).empty()) {
      try {
        (void)parse_chat_queue_document(*text);
      } catch (const std::exception&) {
        throw vq::Error("[INTERNAL] chat queues file is corrupt: " + path_.string());
      }
    }
  }
  const fs::path folder = path_.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw vq::Error("failed to create " + folder.string() + ": " + os_error_text(ec));
  }
  std::string text;
  try {
    text = document_text(document);
  } catch (const std::exception& e) {
    throw vq::Error("failed to encode " + path_.string() + ": " + e.what());
  }
  fs::path tmp = path_;
  tmp.replace_extension("json.tmp");
  if (auto err = write_whole_file(tmp, text)) {
    throw vq::Error("failed to write " + tmp.string() + ": " + os_error_text(err));
  }
  fs::rename(tmp, path_, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw vq::Error("failed to replace " + path_.string() + ": " + os_error_text(ec));
  }
}

namespace {
std::shared_mutex g_store_mutex;
std::shared_ptr<ChatQueueFileStore> g_store;
}  // namespace

std::shared_ptr<ChatQueueFileStore> chat_queue_document_store() {
  std::shared_lock lock(g_store_mutex);
  return g_store;
}

void install_chat_queue_document_store(std::shared_ptr<ChatQueueFileStore> store) {
  std::unique_lock lock(g_store_mutex);
  g_store = std::move(store);
}

}  // namespace vq::session
