#pragma once
// The team part of an agent's system prompt: the team's standing knowledge in full and a
// catalogue of the documents it may read on demand; and the summaries of the team's other
// members shown next to it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vq::team {
class TeamKnowledgeRepository;
}

namespace vq::team_knowledge {

// Never fails: store failures are logged and leave parts out; empty when nothing is shown.
std::string build_team_knowledge_section(team::TeamKnowledgeRepository& repo, std::string_view team_id,
                                         const std::optional<std::string>& member_role);

struct TeamMemberSummary {
  std::string agent_id;
  std::string display_name;
  std::optional<std::string> title;
  std::optional<std::string> description;

  bool operator==(const TeamMemberSummary&) const = default;
};

// The stored profile name of an agent (from the agent store, space "space_default"); none when
// the profile cannot be read or has no name.
using AgentNameLookup = std::function<std::optional<std::string>(std::string_view agent_id)>;

// One summary per member entry of team.json other than the lead, in roster order; entries
// without an "agt_" agent id are left out.
std::vector<TeamMemberSummary> other_member_summaries(const nlohmann::json& members, std::string_view lead_agent_id,
                                                      const AgentNameLookup& agent_name);

}  // namespace vq::team_knowledge
