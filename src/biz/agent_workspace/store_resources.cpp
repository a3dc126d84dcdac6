#include "biz/agent_workspace/store_resources.hpp"

#include "domain/fs/layout.hpp"
#include "infra/agent_store/agent_store.hpp"

namespace vq::agent_workspace {

AgentRecordView AgentStoreResources::load_agent_record(const std::string& agent_id) {
  const AgentProfile profile =
      agent_store::read_agent_profile(agent_store::default_agents_dir(data_dir_), agent_id, {}, std::nullopt);
  fs::path own = layout::agent_workspace_dir(data_dir_, agent_id);
  std::error_code ec;
  // Recorded roots must be canonical; a data directory reached through a link is not.
  if (fs::path canon = fs::canonical(own, ec); !ec) own = std::move(canon);
  return {profile.avatar, std::move(own)};
}

std::optional<SessionView> AgentStoreResources::load_agent_session(const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace vq::agent_workspace
