#pragma once
// Every chat session's queue of user inputs waiting for a turn: messages sent while a turn
// runs, steers that were queued instead, inputs held back while the queue is frozen. Items
// live in the session database (`session_queue`, one row per item; `session_queue_meta`, one
// settings row per session). The repository stores and orders items and enforces their life
// cycle; the chat runtime decides when an item becomes a turn: it reserves items, starts the
// turn, then consumes them or reports that the launch failed.
//
// Every changing operation is one "BEGIN IMMEDIATE" transaction; any failure rolls it back and
// is thrown as vq::Error. All calls block: run them on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/session/chat_queue.hpp"
#include "domain/session/model_selection.hpp"
#include "infra/sqlite_session_repository/session_db_routing.hpp"

namespace vq::session {

// At most this many active (pending or delivering) items per session.
inline constexpr std::int64_t kMaxActiveQueueItems = 20;

struct ChatQueueSnapshot {
  std::string session_id;
  std::string project_id;
  std::string consumption_mode;
  bool frozen = false;
  std::optional<std::string> frozen_reason;
  std::vector<ChatQueueItem> items;  // the active items by position
  std::uint32_t next_position = 0;   // largest active position + 1, or 0 when there is none
  bool operator==(const ChatQueueSnapshot&) const = default;
};

struct QueueEnqueueRequest {
  std::string session_id;
  std::string project_id;
  std::string content;
  std::vector<std::string> attachment_ids;
  std::vector<nlohmann::json> file_references;
  std::optional<std::string> source_steer_id;
  std::optional<std::string> source_steer_request_id;
  std::optional<ModelSelection> model_target;
  bool insert_first = false;         // place before the pending items
  bool degraded_from_steer = false;  // a steer that could not reach its turn; exempt from the limit
};

struct QueueItemResult {
  ChatQueueItem item;
  ChatQueueSnapshot snapshot;
};

struct QueueReservation {
  ChatQueueItem first;
  std::vector<ChatQueueItem> items;  // in reservation order
  ChatQueueSnapshot snapshot;
};

class SessionQueueRepository {
 public:
  virtual ~SessionQueueRepository() = default;
  virtual ChatQueueSnapshot get_queue(const std::string& project_id, const std::string& session_id) const = 0;
  virtual QueueItemResult enqueue(const QueueEnqueueRequest& request) const = 0;
  virtual QueueItemResult edit_item(const std::string& project_id, const std::string& session_id,
                                    const std::string& item_id, const std::string& content) const = 0;
  virtual QueueItemResult cancel_item(const std::string& project_id, const std::string& session_id,
                                      const std::string& item_id) const = 0;
  virtual ChatQueueSnapshot reorder(const std::string& project_id, const std::string& session_id,
                                    const std::vector<std::string>& ordered_ids) const = 0;
  virtual ChatQueueSnapshot set_consumption_mode(const std::string& project_id, const std::string& session_id,
                                                 const std::string& mode) const = 0;
  virtual ChatQueueSnapshot freeze(const std::string& project_id, const std::string& session_id,
                                   const std::string& reason) const = 0;
  virtual ChatQueueSnapshot unfreeze(const std::string& project_id, const std::string& session_id) const = 0;
  // None for a frozen queue, one that already delivers, or one without pending items.
  virtual std::optional<QueueReservation> reserve_next(const std::string& project_id, const std::string& session_id,
                                                       const std::string& request_id) const = 0;
  virtual ChatQueueSnapshot consume(const std::string& session_id, const std::vector<std::string>& item_ids,
                                    const std::string& turn_id) const = 0;
  // An empty id list means every delivering item.
  virtual ChatQueueSnapshot record_launch_failure(const std::string& project_id, const std::string& session_id,
                                                  const std::vector<std::string>& item_ids,
                                                  const std::string& hold_reason,
                                                  const std::optional<std::string>& fail_reason) const = 0;
  virtual bool has_pending(const std::string& session_id) const = 0;
};

class SqliteSessionQueue final : public SessionQueueRepository {
 public:
  explicit SqliteSessionQueue(SessionDbLocation location) : location_(std::move(location)) {}

  const SessionDbLocation& location() const noexcept { return location_; }

  ChatQueueSnapshot get_queue(const std::string& project_id, const std::string& session_id) const override;
  QueueItemResult enqueue(const QueueEnqueueRequest& request) const override;
  QueueItemResult edit_item(const std::string& project_id, const std::string& session_id, const std::string& item_id,
                            const std::string& content) const override;
  QueueItemResult cancel_item(const std::string& project_id, const std::string& session_id,
                              const std::string& item_id) const override;
  ChatQueueSnapshot reorder(const std::string& project_id, const std::string& session_id,
                            const std::vector<std::string>& ordered_ids) const override;
  ChatQueueSnapshot set_consumption_mode(const std::string& project_id, const std::string& session_id,
                                         const std::string& mode) const override;
  ChatQueueSnapshot freeze(const std::string& project_id, const std::string& session_id,
                           const std::string& reason) const override;
  ChatQueueSnapshot unfreeze(const std::string& project_id, const std::string& session_id) const override;
  std::optional<QueueReservation> reserve_next(const std::string& project_id, const std::string& session_id,
                                               const std::string& request_id) const override;
  ChatQueueSnapshot consume(const std::string& session_id, const std::vector<std::string>& item_ids,
                            const std::string& turn_id) const override;
  ChatQueueSnapshot record_launch_failure(const std::string& project_id, const std::string& session_id,
                                          const std::vector<std::string>& item_ids, const std::string& hold_reason,
                                          const std::optional<std::string>& fail_reason) const override;
  bool has_pending(const std::string& session_id) const override;

 private:
  sqlite::PooledConnection open_queue_db(const std::string& project_id, const std::string& session_id) const;
  void ensure_queue_migrated(sqlite::Connection& conn, const std::string& project_id,
                             const std::string& session_id) const;
  void import_legacy_queue(sqlite::Connection& conn, const std::string& project_id,
                           const std::string& session_id) const;

  SessionDbLocation location_;
};

}  // namespace vq::session
