#pragma once
// Runs tool families of a turn in tests: a one-worker runtime, calls bound to a context or not
// (as the registry binds them), and the message / value of the outcome.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "biz/tool/team/tool_family.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/event/event_publisher.hpp"
#include "infra/team_db/automation_store.hpp"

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

// The team automation store in memory: what the connector and schedule tools read and write.
class FakeAutomationRecords final : public vq::team_db::TeamAutomationRepository {
 public:
  std::vector<vq::team::TeamSchedule> schedules;
  std::vector<vq::team::TeamConnector> connectors;
  std::vector<std::string> calls;
  std::vector<vq::team::ConnectorEvent> events;
  std::vector<vq::team::TeamSchedule> list_schedules(const std::string& t) override {
    calls.push_back("schedules " + t);
    return schedules;
  }
  std::vector<vq::team::TeamSchedule> list_all_schedules() override {
    calls.push_back("schedules *");
    return schedules;
  }
  std::optional<vq::team::TeamSchedule> get_schedule(const std::string& t, const std::string& id) override {
    for (const auto& s : schedules)
      if (s.team_id == t && s.id == id) return s;
    return std::nullopt;
  }
  vq::team::TeamSchedule upsert_schedule(const vq::team::TeamSchedule& s) override {
    calls.push_back("upsert " + s.id);
    schedules.push_back(s);
    return s;
  }
  bool delete_schedule(const std::string& t, const std::string& id) override {
    calls.push_back("delete " + t + " " + id);
    return true;
  }
  std::vector<vq::team::ScheduleRun> list_schedule_runs(const std::string& t, const std::string& id, std::uint64_t n) override {
    calls.push_back("runs " + t + " " + id + " " + std::to_string(n));
    return {};
  }
  std::vector<vq::team::ScheduleRun> list_running_schedule_runs(const std::string&) override { return {}; }
  bool insert_schedule_run(const vq::team::ScheduleRun&) override { return true; }
  void update_schedule_run(const vq::team::ScheduleRun&) override {}
  bool advance_next_run(const vq::team::TeamSchedule&, std::optional<std::int64_t>) override { return true; }
  std::vector<vq::team::TeamConnector> list_connectors(const std::string& t) override {
    calls.push_back("connectors " + t);
    std::vector<vq::team::TeamConnector> out;
    for (const auto& c : connectors)
      if (c.team_id == t) out.push_back(c);
    return out;
  }
  std::vector<vq::team::TeamConnector> list_all_connectors() override {
    calls.push_back("connectors *");
    return connectors;
  }
  std::optional<vq::team::TeamConnector> get_connector(const std::string& t, const std::string& id) override {
    for (const auto& c : connectors)
      if (c.team_id == t && c.id == id) return c;
    return std::nullopt;
  }
  vq::team::TeamConnector upsert_connector(const vq::team::TeamConnector& c) override { return c; }
  bool delete_connector(const std::string&, const std::string&) override { return true; }
  std::vector<vq::team::ConnectorEvent> list_connector_events(const std::string& t, const std::string& c, std::uint64_t n) override {
    calls.push_back("events " + t + " " + c + " " + std::to_string(n));
    return {};
  }
  bool insert_connector_event(const vq::team::ConnectorEvent& e) override {
    events.push_back(e);
    return true;
  }
  void update_connector_event(const vq::team::ConnectorEvent&) override {}
  std::optional<vq::team::ConnectorEvent> find_connector_event(const std::string&, const std::string&,
                                                           const std::string&) override {
    return std::nullopt;
  }
  std::vector<vq::team_db::TeamSessionRecord> team_sessions;
  std::vector<vq::team_db::TeamSessionRecord> list_team_sessions(const std::string& t,
                                                                 const std::optional<std::string>& agent) override {
    std::vector<vq::team_db::TeamSessionRecord> out;
    for (const auto& s : team_sessions)
      if (s.team_id == t && (!agent || s.agent_id == *agent)) out.push_back(s);
    return out;
  }
  bool upsert_team_session(const vq::team_db::TeamSessionRecord&) override { return true; }
};

}  // namespace vq::test
