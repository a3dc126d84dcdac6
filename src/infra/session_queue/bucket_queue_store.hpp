#pragma once
// The session queue kept in process memory, one bucket per (project, session), for a process
// that has no queue database: the queue methods still work, the queues live as long as the
// process. Every item ever enqueued stays in its bucket; cancelled and consumed ones leave
// the state. Changes are serialised by one lock, snapshots share it.
#include "infra/session_queue/session_queue.hpp"

#include <map>
#include <shared_mutex>

namespace vq::session {

class BucketQueueStore final : public SessionQueueRepository {
 public:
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
  struct Bucket {
    std::string project_id;
    std::string session_id;
    std::string mode;
    std::vector<ChatQueueItem> items;
  };
  static std::string key(const std::string& project_id, const std::string& session_id);
  static SessionQueueState state_of(const Bucket& bucket);
  Bucket& existing(const std::string& project_id, const std::string& session_id) const;
  ChatQueueItem& item_in(Bucket& bucket, const std::string& item_id) const;

  mutable std::shared_mutex mutex_;
  mutable std::map<std::string, Bucket> buckets_;
};

}  // namespace vq::session
