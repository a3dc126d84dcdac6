#include "infra/session_queue/chat_queue_file_store.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <sstream>

#include "common/error.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::session {

namespace fs = std::filesystem;

namespace {

// The file's bytes; throws std::system_error when it cannot be read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category());
  return std::move(out).str();
}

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

}  // namespace

ChatQueueDocument ChatQueueFileStore::load_all() const {
  std::shared_lock lk(mu_);
  try {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return {};
    return parse_chat_queue_document(read_file(path_));
  } catch (const std::exception&) {
    return {};
  }
}

void ChatQueueFileStore::save_all(const ChatQueueDocument& document) const {
  std::unique_lock lk(mu_);
  std::error_code ec;
  if (fs::exists(path_, ec)) {
    std::string text;
    try {
      text = read_file(path_);
    } catch (const std::system_error& e) {
      throw vq::Error("[INTERNAL] failed to read chat queues: " + os_error_text(e.code()));
    }
    if (!vq::trim(text).empty()) {
      try {
        (void)parse_chat_queue_document(text);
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
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.flush();
    if (!out) {
      const int err = errno ? errno : EIO;
      throw vq::Error("failed to write " + tmp.string() + ": " +
                      os_error_text(std::error_code(err, std::generic_category())));
    }
  }
  fs::rename(tmp, path_, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw vq::Error("failed to replace " + path_.string() + ": " + os_error_text(ec));
  }
}

}  // namespace vq::session
