#include "infra/event_ordinals/ordinal_event_publisher.hpp"

#include <nlohmann/json.hpp>

#include "common/json/read.hpp"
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
  const nlohmann::json payload = vq::json::parse_value_or_discarded(event.payloadJson);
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
  if (auto it = counts_.find(key); it != counts_.end()) {
    order_.splice(order_.end(), order_, it->second.place);
    return ++it->second.count;
  }
  // Forget the least recently stamped sessions.
  while (counts_.size() >= capacity_ && !order_.empty()) {
    counts_.erase(counts_.find(*order_.front()));
    order_.pop_front();
  }
  auto it = counts_.emplace(key, Count{1, {}}).first;
  it->second.place = order_.insert(order_.end(), &it->first);
  return 1;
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
