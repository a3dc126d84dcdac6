#pragma once
// The session queue of a process without a queue database, kept in the data directory's
// `core/chat_queues.json`: one bucket per (project, session) under the key "<project>::<session>".
// Every operation loads the whole document and a change saves it back (written to disk before it
// replaces the old one), so queues survive a restart. Every item ever enqueued stays in its bucket;
// cancelled and consumed ones leave the state. One process-wide lock serialises changes from load
// to save; snapshots share it.
#include <memory>

#include "infra/session_queue/chat_queue_file_store.hpp"
#include "infra/session_queue/session_queue.hpp"

namespace vq::session {

class FileBucketQueueStore final : public SessionQueueRepository {
 public:
  explicit FileBucketQueueStore(std::shared_ptr<ChatQueueFileStore> file) : file_(std::move(file)) {}

  SessionQueueState get_queue(const std::string& project_id, const std::string& session_id) const override;
  // Appends a pending item with an "item_" id (time and counter), at the end of the bucket.
  QueueItemResult enqueue(const QueueEnqueueRequest& request) const override;
  QueueItemResult edit_item(const std::string& project_id, const std::string& session_id, const std::string& item_id,
                            const std::string& content) const override;
  QueueItemResult cancel_item(const std::string& project_id, const std::string& session_id,
                              const std::string& item_id) const override;
  // Listed ids first in their order (the last mention counts), the rest after in their order.
  SessionQueueState reorder(const std::string& project_id, const std::string& session_id,
                            const std::vector<std::string>& ordered_ids) const override;
  // The mode is stored as given.
  SessionQueueState set_consumption_mode(const std::string& project_id, const std::string& session_id,
                                         const std::string& mode) const override;
  // Buckets are never frozen.
  SessionQueueState freeze(const std::string& project_id, const std::string& session_id,
                           const std::string& reason) const override;
  SessionQueueState unfreeze(const std::string& project_id, const std::string& session_id) const override;
  // The first pending or queued item alone goes to delivery.
  std::optional<QueueReservation> reserve_next(const std::string& project_id, const std::string& session_id,
                                               const std::string& request_id) const override;
  SessionQueueState consume(const std::string& session_id, const std::vector<std::string>& item_ids,
                            const std::string& turn_id) const override;
  SessionQueueState record_launch_failure(const std::string& project_id, const std::string& session_id,
                                          const std::vector<std::string>& item_ids, const std::string& hold_reason,
                                          const std::optional<std::string>& fail_reason) const override;
  bool has_pending(const std::string& session_id) const override;

 private:
  // Runs `change` on the loaded document and saves it when it changed; a throw saves nothing.
  template <class F>
  auto change(F&& change) const;
  template <class F>
  auto read(F&& read) const;

  std::shared_ptr<ChatQueueFileStore> file_;
};

}  // namespace vq::session
