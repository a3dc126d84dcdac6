#include "domain/session/chat_queue.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/error.hpp"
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

ChatQueueDocument parse_chat_queue_document(std::string_view bytes) {
  return json::from_text<ChatQueueDocument>(bytes);
}

std::string chat_queue_document_text(const ChatQueueDocument& doc) { return json::to_text(doc, 2); }

void write_chat_queue_document(const std::filesystem::path& path, const ChatQueueDocument& doc) {
  std::string text = chat_queue_document_text(doc);
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) fail("INTERNAL", "failed to write chat queues: " + tmp.string());
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::string why = ec.message();
    std::filesystem::remove(tmp, ec);
    fail("INTERNAL", "failed to replace chat queues " + path.string() + ": " + why);
  }
}

}  // namespace vq
