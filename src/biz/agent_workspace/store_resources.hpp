#pragma once
// The stores behind resource authorisation: the agent store supplies the published avatar and
// the agent's own folder (its workspace, where avatars are published); the session databases
// supply a session's owner and its turns with the roots recorded for them.
#include "biz/agent_workspace/resource_roots.hpp"

namespace vq::agent_workspace {

class AgentStoreResources final : public ResourceStores {
 public:
  explicit AgentStoreResources(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
  AgentRecordView load_agent_record(const std::string& agent_id) override;
  std::optional<SessionView> load_agent_session(const std::string& agent_id, const std::string& session_id) override;

 private:
  fs::path data_dir_;
};

}  // namespace vq::agent_workspace
