#pragma once
// Runs tool families of a turn in tests: a one-worker runtime, calls bound to a context or not
// (as the registry binds them), and the message / value of the outcome.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "biz/tool/team/tool_family.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/event/event_publisher.hpp"

namespace vq::test {

class FamilyRunner {
 public:
  // The output of the call, through the registry tool adapter (so an unbound trusted call is
  // refused as the registry would).
  ToolOutput run(const std::shared_ptr<const tool::ToolFamily>& family, const std::string& name,
                 nlohmann::json args, const std::optional<tool::ToolCallContext>& context = std::nullopt) {
    auto tools = tool::family_registry_tools(family);
    for (auto& t : tools) {
      if (t->name() != name) continue;
      tool::SharedTool use = t;
      if (context) use = std::dynamic_pointer_cast<const tool::ContextBoundTool>(t)->for_call_context(*context);
      return rt_->block_on(use->execute(std::move(args)));
    }
    // Not defined: straight to the family, bound when a context is given.
    std::shared_ptr<const tool::ToolFamily> f = family;
    if (context)
      if (auto b = family->bind(*context)) f = b;
    return rt_->block_on(f->execute(name, std::move(args)));
  }
  // The failure message, or "ok".
  std::string outcome(const std::shared_ptr<const tool::ToolFamily>& family, const std::string& name,
                      nlohmann::json args, const std::optional<tool::ToolCallContext>& context = std::nullopt) {
    const ToolOutput out = run(family, name, std::move(args), context);
    return out.ok ? "ok" : out.message.value_or("<no message>");
  }

 private:
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 1});
};

class RecordingPublisher final : public EventPublisher {
 public:
  void publish(DaemonEvent event) override { events.push_back(std::move(event)); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }
  nlohmann::json payload(std::size_t i) const { return nlohmann::json::parse(events.at(i).payloadJson); }
  std::vector<DaemonEvent> events;
};

inline tool::ToolCallContext call_context(std::optional<std::string> project, std::optional<std::string> agent,
                                          std::optional<std::string> team) {
  tool::ToolCallContext c;
  c.session_id = "ses_1";
  c.turn_id = "turn_1";
  c.call_id = "call_1";
  c.project_id = std::move(project);
  c.agent_id = std::move(agent);
  c.team_id = std::move(team);
  return c;
}

}  // namespace vq::test
