#include "infra/event_ordinals/ordinal_event_publisher.hpp"

#include <nlohmann/json.hpp>

#include "common/json/writer.hpp"
#include "common/util/unicode.hpp"

namespace vq {

namespace {

std::optional<std::string> non_blank(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> ordinal_session_key(const DaemonEvent& event) {
  if (event.session_id)
    if (auto key = non_blank(*event.session_id)) return key;
  const nlohmann::json payload = nlohmann::json::parse(event.payloadJson, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  for (const char* name : {"sessionId", "session_id", "threadId"}) {
    const auto it = payload.find(name);
    if (it == payload.end() || it->is_null()) continue;
    return it->is_string() ? non_blank(it->get_ref<const std::string&>()) : non_blank(json::dump(*it));
  }
  return std::nullopt;
}

OrdinalEventPublisher::OrdinalEventPublisher(std::shared_ptr<EventBus> bus, std::size_t capacity)
    : bus_(std::move(bus)), capacity_(capacity == 0 ? 1 : capacity) {}

std::uint64_t OrdinalEventPublisher::next_session_ordinal(const std::string& key) {
  std::lock_guard lk(mutex_);
  const std::uint64_t stamp = ++stamp_;
  std::uint64_t ordinal = 1;
  if (auto it = counts_.find(key); it != counts_.end()) {
    ordinal = ++it->second.count;
    it->second.last_stamp = stamp;
  } else {
    // Forget the least recently stamped sessions; older ring entries of a session that was
    // stamped again since are stale and just dropped.
    while (counts_.size() >= capacity_ && !ring_.empty()) {
      auto [old_key, old_stamp] = std::move(ring_.front());
      ring_.pop_front();
      if (auto old = counts_.find(old_key); old != counts_.end() && old->second.last_stamp == old_stamp)
        counts_.erase(old);
    }
    counts_.emplace(key, Count{1, stamp});
  }
  ring_.emplace_back(key, stamp);
  if (ring_.size() > 4 * capacity_) compact_ring();
  return ordinal;
}

void OrdinalEventPublisher::compact_ring() {
  std::deque<std::pair<std::string, std::uint64_t>> kept;
  for (auto& entry : ring_) {
    auto it = counts_.find(entry.first);
    if (it != counts_.end() && it->second.last_stamp == entry.second) kept.push_back(std::move(entry));
  }
  ring_ = std::move(kept);
}

void OrdinalEventPublisher::publish(DaemonEvent event) {
  if (!event.ordinal) {
    if (auto key = ordinal_session_key(event)) {
      event.ordinal = next_session_ordinal(*key);
    } else {
      event.ordinal = without_session_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
  }
  publish_stream_event(*bus_, std::move(event));
}

bool OrdinalEventPublisher::has_subscribers() {
  return bus_->control_receiver_count() > 0 || bus_->stream_receiver_count() > 0;
}

}  // namespace vq
