#pragma once
// In-process stand-ins for chat-turn tests: a chat model that plays scripted streams (optionally
// held open until the test releases them or the turn stops), a model factory that hands it out,
// and an event publisher that records what a turn publishes so a test can wait for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/model/model_factory.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/model/chat_model.hpp"

namespace vq::test {

// Opened once by the test; a held stream continues after it.
struct Release {
  std::atomic<bool> open{false};
  void release() { open = true; }
};

// One start of the model: refused, or `items`; then, when `hold` is set, nothing until it is
// released (then `after`); with `hang`, nothing until the turn stops. With `start_hold` set the
// start itself returns only once it is released.
struct Script {
  Script(std::optional<ModelError> refusal_ = std::nullopt, std::vector<ModelStreamItem> items_ = {},
         bool hang_ = false, std::shared_ptr<Release> hold_ = nullptr, std::vector<ModelStreamItem> after_ = {})
      : refusal(std::move(refusal_)),
        items(std::move(items_)),
        hang(hang_),
        hold(std::move(hold_)),
        after(std::move(after_)) {}
  std::optional<ModelError> refusal;
  std::vector<ModelStreamItem> items;
  bool hang = false;
  std::shared_ptr<Release> hold;
  std::vector<ModelStreamItem> after;
  std::shared_ptr<Release> start_hold;
};

class ScriptedStream final : public ModelStreamSource {
 public:
  explicit ScriptedStream(Script s)
      : items_(s.items.begin(), s.items.end()), after_(s.after.begin(), s.after.end()), hold_(s.hold), hang_(s.hang) {}
  rt::Task<std::optional<ModelStreamItem>> next() override {
    using namespace std::chrono_literals;
    if (!items_.empty()) co_return pop(items_);
    if (hold_) {
      while (!hold_->open.load()) co_await rt::sleep(1ms);
      if (!after_.empty()) co_return pop(after_);
    }
    if (hang_) co_await rt::sleep(1h);  // until the stop cancels the wait
    co_return std::nullopt;
  }

 private:
  static ModelStreamItem pop(std::deque<ModelStreamItem>& q) {
    auto item = std::move(q.front());
    q.pop_front();
    return item;
  }
  std::deque<ModelStreamItem> items_;
  std::deque<ModelStreamItem> after_;
  std::shared_ptr<Release> hold_;
  bool hang_;
};

class ScriptedModel final : public ChatModel {
 public:
  void add(Script s) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(s));
  }
  void add(std::vector<ModelStreamItem> items) { add(Script(std::nullopt, std::move(items))); }
  std::vector<ModelRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  rt::Task<ModelResult<ModelStream>> start(ModelRequest request) override {
    Script s;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (scripts_.empty()) co_return ModelError{"no script left", "UNAVAILABLE"};
      s = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (s.start_hold) {
      using namespace std::chrono_literals;
      while (!s.start_hold->open.load()) co_await rt::sleep(1ms);
    }
    if (s.refusal) co_return *s.refusal;
    co_return ModelStream(std::make_shared<ScriptedStream>(std::move(s)));
  }

 private:
  std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<ModelRequest> requests_;
};

class FakeModelFactory final : public model::ModelFactory {
 public:
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::optional<ModelError> refusal;
  rt::Task<model::ChatModelResult> resolve_text_model(std::optional<std::string> p, std::string m) override {
    co_return co_await resolve_text_model_with(std::move(p), std::move(m), std::nullopt);
  }
  rt::Task<model::ChatModelResult> resolve_text_model_with(std::optional<std::string>, std::string,
                                                           std::optional<std::string>) override {
    if (refusal) co_return *refusal;
    co_return std::shared_ptr<ChatModel>(model);
  }
};

// Records what is published (passing it on when given a next publisher).
class EventRecorder final : public EventPublisher {
 public:
  explicit EventRecorder(std::shared_ptr<EventPublisher> next = nullptr) : next_(std::move(next)) {}
  void publish(DaemonEvent event) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    cv_.notify_all();
    if (next_) next_->publish(std::move(event));
  }
  // Waits (20 s at most) until `count` events named `name` were published; the events so far.
  std::vector<DaemonEvent> wait_for(const std::string& name, std::size_t count = 1) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return count_locked(name) >= count; });
    return events_;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mu_);
    return count_locked(name);
  }
  std::vector<DaemonEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::size_t count_locked(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.event == name ? 1 : 0;
    return n;
  }
  std::shared_ptr<EventPublisher> next_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DaemonEvent> events_;
};

// The names of the events of one turn, in order.
inline std::vector<std::string> event_names(const std::vector<DaemonEvent>& events, const std::string& turn_id) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.turn_id == turn_id) out.push_back(e.event);
  return out;
}

// Every payload of the events named `name`, in order.
inline std::vector<nlohmann::json> event_payloads(const std::vector<DaemonEvent>& events, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e.event == name) out.push_back(nlohmann::json::parse(e.payloadJson));
  return out;
}

inline ModelStreamItem model_text(std::string t) { return ModelEvent::content(std::move(t)); }
inline ModelStreamItem model_thought(std::string t) { return ModelEvent::thought(std::move(t)); }
inline ModelStreamItem model_tool_call(std::string id, std::string name, std::string arguments) {
  return ModelEvent{ModelToolCall{std::move(id), std::move(name), std::move(arguments)}};
}

}  // namespace vq::test
