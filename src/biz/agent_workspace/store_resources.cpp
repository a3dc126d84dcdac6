#include "biz/agent_workspace/store_resources.hpp"

#include "biz/agent_workspace/workspace_backend.hpp"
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

std::optional<SessionView> AgentStoreResources::load_agent_session(const std::string& agent_id,
                                                                   const std::string& session_id) {
  const AgentWorkspaceBackend backend(data_dir_);
  auto located = backend.session_for_turn(agent_id, session_id, std::nullopt);
  if (!located) return std::nullopt;
  SessionView view;
  view.owner_agent_id = located->session.project_id.value_or("");
  for (auto& r : located->turns)
    view.turns.push_back(TurnView{r.turn.id, r.turn.metadata_json, r.fallback_workspace_root, r.fallback_space_id});
  return view;
}

}  // namespace vq::agent_workspace
