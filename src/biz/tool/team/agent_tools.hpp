#pragma once
// The tools every agent has: the event tool ("@velquine.core:event.emit", a topic event on the
// bus) and the agent tools ("@velquine.core:agent.list", "@velquine.core:agent.recruit" and
// "@velquine.core:ask", the question card in front of the user). Neither uses the call context.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "biz/tool/team/tool_family.hpp"
#include "domain/agent/agent_profile.hpp"

namespace vq {
class EventPublisher;
}

namespace vq::tool {

class EventToolFamily final : public ToolFamily {
 public:
  explicit EventToolFamily(std::shared_ptr<EventPublisher> events) : events_(std::move(events)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;

 private:
  std::shared_ptr<EventPublisher> events_;
};

// Topics an agent may not emit: the event names the daemon itself publishes ("turn_completed",
// "task.updated", "team.deleted", ...), which would let a model forge what the desktop trusts as
// the daemon's word. Every other topic is the agents' own.
bool is_reserved_event_topic(std::string_view topic) noexcept;

// The agents an agent may see and recruit into. Failures throw vq::Error.
class AgentDirectory {
 public:
  virtual ~AgentDirectory() = default;
  virtual std::vector<AgentProfile> list_agents(const std::optional<std::string>& project_id) = 0;
  virtual void create_agent(const AgentProfile& profile, const std::optional<std::string>& project_id) = 0;
};

// Over the agents folder of the data directory.
std::shared_ptr<AgentDirectory> agent_store_directory(std::filesystem::path data_dir);

class AgentToolFamily final : public ToolFamily {
 public:
  AgentToolFamily(std::shared_ptr<AgentDirectory> directory, std::optional<std::string> project_id)
      : directory_(std::move(directory)), project_id_(std::move(project_id)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;

 private:
  std::shared_ptr<AgentDirectory> directory_;
  std::optional<std::string> project_id_;
};

// The recruit's name when it is 2 to 4 characters of U+4E00..U+9EFF, else "破局者".
std::string recruit_name(const std::optional<std::string>& name);
// The built profile of a recruit (id, name, avatar, signature, desired work, system prompt,
// role models), or throws "[INVALID_ARGUMENT] ..." for unusable arguments.
AgentProfile build_recruit_profile(const nlohmann::json& arguments);
// The card of a valid ask, or throws "[INVALID_ARGUMENT] ...".
nlohmann::json build_ask_card(const nlohmann::json& arguments);

}  // namespace vq::tool
