#pragma once
// Stand-ins for the model layer's tests: an extension tool executor whose streaming runs play
// scripted frames. Provider settings that record account use are in provider/fakes.hpp.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/writer.hpp"
#include "domain/settings/settings_repository.hpp"
#include "domain/tool/tool_executor.hpp"

namespace vq::test {

// One streaming run: refused at start, or these items; `keep_open` leaves the run going after
// its items (the sender is kept) so the test can watch the reader go away.
struct ToolScript {
  std::optional<std::string> refusal;
  std::vector<ToolStreamItem> items;
  bool keep_open = false;
};

inline ToolScript frames(std::vector<std::string> texts, bool keep_open = false) {
  ToolScript script;
  for (auto& t : texts) script.items.push_back(ToolStreamItem::frame(std::move(t)));
  script.keep_open = keep_open;
  return script;
}

class ScriptedTools final : public ToolExecutor {
 public:
  struct Call {
    std::string tool;
    nlohmann::json arguments;
  };

  void add(ToolScript script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The sender of the last run kept open, if any.
  std::optional<rt::mpsc::UnboundedSender<ToolStreamItem>> open_sender() {
    std::lock_guard lock(mutex_);
    return open_;
  }

  rt::Task<ToolOutput> execute_once(std::string, nlohmann::json) override {
    throw Error("[UNAVAILABLE] one-shot runs are not scripted");
  }
  rt::Task<ToolStream> execute_streaming(std::string tool, nlohmann::json arguments) override {
    ToolScript script;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({tool, arguments});
      vq::json::expand_prewritten(calls_.back().arguments);  // the value the tool reads
      if (scripts_.empty()) throw Error("[UNAVAILABLE] no script left");
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (script.refusal) throw Error(*script.refusal);
    auto [sender, receiver] = rt::mpsc::unbounded_channel<ToolStreamItem>();
    for (auto& item : script.items) sender.send(std::move(item));
    if (script.keep_open) {
      std::lock_guard lock(mutex_);
      open_.emplace(std::move(sender));
    }
    co_return std::move(receiver);
  }

 private:
  std::mutex mutex_;
  std::deque<ToolScript> scripts_;
  std::vector<Call> calls_;
  std::optional<rt::mpsc::UnboundedSender<ToolStreamItem>> open_;
};

}  // namespace vq::test
