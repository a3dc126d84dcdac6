#include "domain/session/chat_queue.hpp"

#include <cstdio>
#include <system_error>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/util/unicode.hpp"

namespace vq {

bool is_active_queue_status(std::string_view status) noexcept {
  return status == kQueueStatusPending || status == kQueueStatusDelivering;
}

std::string normalize_queue_mode(std::string_view mode) {
  std::string_view m = trim(mode);
  if (m == "sequential" || m == kQueueModeOneByOne) return std::string(kQueueModeOneByOne);
  if (m == kQueueModeContinuous || m == kQueueModeMerge) return std::string(m);
  fail("INVALID_ARGUMENT", "unsupported queue consumption mode '" + std::string(m) + "'");
}

ChatQueueItem read_chat_queue_item(const nlohmann::json& value) { return json::from_value<ChatQueueItem>(value); }

ChatQueueItem read_chat_queue_item(const json::Node& node) { return json::read<ChatQueueItem>(node); }

nlohmann::json serialize_chat_queue_item(const ChatQueueItem& item) { return json::to_value(item); }

nlohmann::json serialize_chat_queue_items(const std::vector<ChatQueueItem>& items) { return json::to_value(items); }

const ChatQueueBucket* find_legacy_bucket(const ChatQueueDocument& doc, const std::string& session_id,
                                          const std::string& project_id) {
  auto project_fits = [&](const ChatQueueBucket& b) {
    return trim(project_id).empty() || b.projectId.empty() || b.projectId == project_id;
  };
  // A member's name is only where a bucket was filed; whose queue it holds is its own sessionId.
  // The two usual names are tried first, then every bucket.
  auto fits = [&](const ChatQueueBucket& b) { return b.sessionId == session_id && project_fits(b); };
  if (auto it = doc.find(session_id); it != doc.end() && fits(it->second)) return &it->second;
  if (auto it = doc.find(project_id + "::" + session_id); it != doc.end() && fits(it->second)) return &it->second;
  for (const auto& [key, bucket] : doc)
    if (fits(bucket)) return &bucket;
  return nullptr;
}

ChatQueueDocument parse_chat_queue_document(std::string_view bytes) {
  return json::from_text<ChatQueueDocument>(bytes);
}

std::string chat_queue_document_text(const ChatQueueDocument& doc) { return json::to_text(doc, 2); }

void write_chat_queue_document(const std::filesystem::path& path, const ChatQueueDocument& doc) {
  // Synced before the rename: a crash leaves the old document or the new one, never an empty file.
  atomic_write_file(path, chat_queue_document_text(doc),
                    AtomicWriteOptions{TempNaming::json_tmp, std::nullopt, std::nullopt, true});
}

}  // namespace vq
