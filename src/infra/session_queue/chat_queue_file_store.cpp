#include "infra/session_queue/chat_queue_file_store.hpp"

#include <nlohmann/json.hpp>
#include <mutex>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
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
      auto obj = json::parse_ordered_value(json::to_text(item));
      if (!item.modelTarget) obj["modelTarget"] = nullptr;
      items.push_back(std::move(obj));
    }
    b["items"] = std::move(items);
    out[key] = std::move(b);
  }
  return out.dump(2);
}

}  // namespace

ChatQueueDocument ChatQueueFileStore::load_all() const {
  std::shared_lock lk(mu_);
  std::error_code ec;
  auto text = vq::read_file(path_, ec, kWholeReadBound, Links::follow);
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
    auto text = vq::read_file(path_, ec, kWholeReadBound, Links::follow);
    if (!text) throw vq::Error("[INTERNAL] failed to read chat queues: " + os_error_text(ec));
    if (!vq::trim(*text).empty()) {
      try {
        (void)parse_chat_queue_document(*text);
      } catch (const std::exception&) {
        throw vq::Error("[INTERNAL] chat queues file is corrupt: " + path_.string());
      }
    }
  }
  std::string text;
  try {
    text = document_text(document);
  } catch (const std::exception& e) {
    throw vq::Error("failed to encode " + path_.string() + ": " + e.what());
  }
  // Synced before it replaces the document, so a crash never leaves an empty queue file.
  atomic_write_file(path_, text, AtomicWriteOptions{TempNaming::json_tmp, std::nullopt, std::nullopt, true});
}

namespace {
std::shared_mutex g_store_mutex;
std::shared_ptr<ChatQueueFileStore> g_store;
}  // namespace

std::shared_ptr<ChatQueueFileStore> chat_queue_document_store() {
  std::shared_lock lock(g_store_mutex);
  return g_store;
}

std::shared_ptr<ChatQueueFileStore> install_chat_queue_document_store(std::shared_ptr<ChatQueueFileStore> store) {
  std::unique_lock lock(g_store_mutex);
  std::swap(g_store, store);
  return store;
}

}  // namespace vq::session
