#pragma once
// The legacy chat queue file `core/chat_queues.json`: every session's queue in one JSON
// document, from before the queue moved into the session database. The queue repository
// imports a session's bucket from it once; the data migrations read and write it here, and so
// do the queue methods of a process without a queue database (FileBucketQueueStore).
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "domain/session/chat_queue.hpp"

namespace vq::session {

class ChatQueueFileStore {
 public:
  explicit ChatQueueFileStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const noexcept { return path_; }

  // The document's buckets; empty when the file is missing, unreadable or unparsable.
  ChatQueueDocument load_all() const;
  // Replaces the document (pretty-printed, through a "<name>.<unique>.json.tmp" and a rename). Never
  // overwrites a file that cannot be read or whose non-blank text does not parse. Throws
  // vq::Error.
  void save_all(const ChatQueueDocument& document) const;

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex mu_;  // serialises this store's own reads and writes
};

// The process-wide queue document store, behind a reader-writer lock. Start-up installs the one
// over the data directory's `core/chat_queues.json`; before that (and in tests) there is none and
// the queue methods without a repository answer that no queue store is configured. Installing
// returns the store it replaced.
std::shared_ptr<ChatQueueFileStore> chat_queue_document_store();
std::shared_ptr<ChatQueueFileStore> install_chat_queue_document_store(std::shared_ptr<ChatQueueFileStore> store);

}  // namespace vq::session
