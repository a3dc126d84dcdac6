#include "infra/session_queue/file_bucket_queue_store.hpp"

#include "common/error.hpp"
#include "common/util/time.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace vq::session {

namespace {

constexpr std::string_view kCanceled = "canceled";

// The one queue lock of the process: held exclusively from a change's load to its save.
std::shared_mutex& queue_lock() {
  static std::shared_mutex lock;
  return lock;
}

bool listed_in_state(const ChatQueueItem& item) {
  return item.status != kCanceled && item.status != kQueueStatusCancelled && item.status != kQueueStatusConsumed;
}

std::string new_item_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_ms()) & 0xffffffffULL);
  char text[48];
  std::snprintf(text, sizeof text, "item_%08x%04llx", low, static_cast<unsigned long long>(++counter));
  return text;
}

std::string key(const std::string& project_id, const std::string& session_id) {
  return project_id + "::" + session_id;
}

SessionQueueState default_state(const std::string& project_id, const std::string& session_id) {
  SessionQueueState s;
  s.projectId = project_id;
  s.sessionId = session_id;
  s.consumptionMode = std::string(kQueueModeOneByOne);
  return s;
}

SessionQueueState state_of(const ChatQueueBucket& bucket) {
  SessionQueueState s = default_state(bucket.projectId, bucket.sessionId);
  s.consumptionMode = bucket.mode;
  for (const ChatQueueItem& item : bucket.items)
    if (listed_in_state(item)) s.items.push_back(item);
  s.nextPosition = static_cast<std::uint32_t>(s.items.size());
  return s;
}

ChatQueueBucket& existing(ChatQueueDocument& doc, const std::string& project_id, const std::string& session_id) {
  auto it = doc.find(key(project_id, session_id));
  if (it == doc.end()) throw Error("Queue not found for " + project_id + " / " + session_id);
  return it->second;
}

ChatQueueItem& item_in(ChatQueueBucket& bucket, const std::string& item_id) {
  auto it = std::find_if(bucket.items.begin(), bucket.items.end(),
                         [&](const ChatQueueItem& i) { return i.queueItemId == item_id; });
  if (it == bucket.items.end()) throw Error("Queue item '" + item_id + "' not found");
  return *it;
}

}  // namespace

template <class F>
auto FileBucketQueueStore::change(F&& change) const {
  std::unique_lock lock(queue_lock());
  ChatQueueDocument doc = file_->load_all();
  const ChatQueueDocument before = doc;
  auto result = change(doc);
  if (doc != before) file_->save_all(doc);
  return result;
}

template <class F>
auto FileBucketQueueStore::read(F&& read) const {
  std::shared_lock lock(queue_lock());
  const ChatQueueDocument doc = file_->load_all();
  return read(doc);
}

SessionQueueState FileBucketQueueStore::get_queue(const std::string& project_id, const std::string& session_id) const {
  return read([&](const ChatQueueDocument& doc) {
    auto it = doc.find(key(project_id, session_id));
    return it == doc.end() ? default_state(project_id, session_id) : state_of(it->second);
  });
}

QueueItemResult FileBucketQueueStore::enqueue(const QueueEnqueueRequest& request) const {
  return change([&](ChatQueueDocument& doc) {
    auto [it, created] = doc.try_emplace(key(request.project_id, request.session_id));
    ChatQueueBucket& bucket = it->second;
    if (created) bucket = ChatQueueBucket{request.session_id, request.project_id, std::string(kQueueModeOneByOne), {}};
    ChatQueueItem item;
    item.queueItemId = new_item_id();
    item.content = request.content;
    item.status = std::string(kQueueStatusPending);
    item.position = static_cast<std::uint32_t>(bucket.items.size());
    item.createdAtUnixMs = unix_ms();
    item.revision = 1;
    item.degradedFromSteer = request.degraded_from_steer;
    item.sourceSteerId = request.source_steer_id;
    item.sourceSteerRequestId = request.source_steer_request_id;
    item.attachmentIds = request.attachment_ids;
    item.fileReferences = request.file_references;
    item.modelTarget = request.model_target;
    bucket.items.push_back(item);
    return QueueItemResult{std::move(item), state_of(bucket)};
  });
}

QueueItemResult FileBucketQueueStore::edit_item(const std::string& project_id, const std::string& session_id,
                                                const std::string& item_id, const std::string& content) const {
  return change([&](ChatQueueDocument& doc) {
    ChatQueueBucket& bucket = existing(doc, project_id, session_id);
    ChatQueueItem& item = item_in(bucket, item_id);
    item.content = content;
    ++item.revision;
    return QueueItemResult{item, state_of(bucket)};
  });
}

QueueItemResult FileBucketQueueStore::cancel_item(const std::string& project_id, const std::string& session_id,
                                                  const std::string& item_id) const {
  return change([&](ChatQueueDocument& doc) {
    ChatQueueBucket& bucket = existing(doc, project_id, session_id);
    ChatQueueItem& item = item_in(bucket, item_id);
    item.status = std::string(kCanceled);
    return QueueItemResult{item, state_of(bucket)};
  });
}

SessionQueueState FileBucketQueueStore::reorder(const std::string& project_id, const std::string& session_id,
                                                const std::vector<std::string>& ordered_ids) const {
  return change([&](ChatQueueDocument& doc) {
    auto it = doc.find(key(project_id, session_id));
    if (it == doc.end()) return default_state(project_id, session_id);
    ChatQueueBucket& bucket = it->second;
    auto rank = [&](const ChatQueueItem& item) {
      const auto last = std::find(ordered_ids.rbegin(), ordered_ids.rend(), item.queueItemId);
      return last == ordered_ids.rend() ? ordered_ids.size() : static_cast<std::size_t>(ordered_ids.rend() - last - 1);
    };
    std::stable_sort(bucket.items.begin(), bucket.items.end(), [&](const ChatQueueItem& a, const ChatQueueItem& b) {
      return std::pair(rank(a), a.position) < std::pair(rank(b), b.position);
    });
    for (std::size_t i = 0; i < bucket.items.size(); ++i) bucket.items[i].position = static_cast<std::uint32_t>(i);
    return state_of(bucket);
  });
}

SessionQueueState FileBucketQueueStore::set_consumption_mode(const std::string& project_id,
                                                             const std::string& session_id,
                                                             const std::string& mode) const {
  return change([&](ChatQueueDocument& doc) {
    ChatQueueBucket& bucket = doc[key(project_id, session_id)];
    bucket.projectId = project_id;
    bucket.sessionId = session_id;
    bucket.mode = mode;
    return state_of(bucket);
  });
}

SessionQueueState FileBucketQueueStore::freeze(const std::string& project_id, const std::string& session_id,
                                               const std::string&) const {
  return get_queue(project_id, session_id);
}

SessionQueueState FileBucketQueueStore::unfreeze(const std::string& project_id, const std::string& session_id) const {
  return get_queue(project_id, session_id);
}

std::optional<QueueReservation> FileBucketQueueStore::reserve_next(const std::string& project_id,
                                                                   const std::string& session_id,
                                                                   const std::string& request_id) const {
  return change([&](ChatQueueDocument& doc) -> std::optional<QueueReservation> {
    auto it = doc.find(key(project_id, session_id));
    if (it == doc.end()) return std::nullopt;
    ChatQueueBucket& bucket = it->second;
    for (ChatQueueItem& item : bucket.items) {
      if (item.status != kQueueStatusPending && item.status != "queued") continue;
      item.status = std::string(kQueueStatusDelivering);
      item.reservedRequestId = request_id;
      return QueueReservation{item, {item}, state_of(bucket)};
    }
    return std::nullopt;
  });
}

SessionQueueState FileBucketQueueStore::consume(const std::string& session_id,
                                                const std::vector<std::string>& item_ids,
                                                const std::string& turn_id) const {
  const std::unordered_set<std::string_view> named(item_ids.begin(), item_ids.end());
  return change([&](ChatQueueDocument& doc) {
    for (auto& [k, bucket] : doc) {
      if (bucket.sessionId != session_id) continue;
      for (ChatQueueItem& item : bucket.items) {
        if (!named.contains(item.queueItemId)) continue;
        item.status = std::string(kQueueStatusConsumed);
        item.consumedTurnId = turn_id;
      }
      return state_of(bucket);
    }
    return default_state("", session_id);
  });
}

SessionQueueState FileBucketQueueStore::record_launch_failure(const std::string& project_id,
                                                              const std::string& session_id,
                                                              const std::vector<std::string>& item_ids,
                                                              const std::string& hold_reason,
                                                              const std::optional<std::string>& fail_reason) const {
  return change([&](ChatQueueDocument& doc) {
    auto it = doc.find(key(project_id, session_id));
    if (it == doc.end()) return default_state(project_id, session_id);
    const std::unordered_set<std::string_view> listed(item_ids.begin(), item_ids.end());
    for (ChatQueueItem& item : it->second.items) {
      const bool named =
          item_ids.empty() ? item.status == kQueueStatusDelivering : listed.contains(item.queueItemId);
      if (!named || !is_active_queue_status(item.status)) continue;
      item.status = std::string(kQueueStatusPending);
      item.reservedRequestId.reset();
      item.holdReason = hold_reason;
      item.failReason = fail_reason;
    }
    return state_of(it->second);
  });
}

bool FileBucketQueueStore::has_pending(const std::string& session_id) const {
  return read([&](const ChatQueueDocument& doc) {
    for (const auto& [k, bucket] : doc)
      if (bucket.sessionId == session_id)
        for (const ChatQueueItem& item : bucket.items)
          if (item.status == kQueueStatusPending) return true;
    return false;
  });
}

}  // namespace vq::session
