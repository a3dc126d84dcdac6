#include "domain/team/roster.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vq::team {

nlohmann::json write_team_member(const TeamMember& m) {
  nlohmann::json out = nlohmann::json::object();
  out["memberId"] = m.member_id;
  out["teamId"] = m.team_id;
  out["agentId"] = m.agent_id;
  out["title"] = m.title;
  out["description"] = m.description;
  out["isLead"] = m.is_lead;
  return out;
}

nlohmann::json write_team_roster(const TeamRoster& roster) {
  nlohmann::json members = nlohmann::json::array();
  for (const auto& m : roster.members) members.push_back(write_team_member(m));
  nlohmann::json out = nlohmann::json::object();
  out["teamId"] = roster.team_id;
  out["title"] = roster.title;
  out["members"] = std::move(members);
  return out;
}

nlohmann::json write_member_added(bool added, bool already_member, const TeamMember& member) {
  nlohmann::json out = nlohmann::json::object();
  out["added"] = added;
  out["alreadyMember"] = already_member;
  out["member"] = write_team_member(member);
  return out;
}

nlohmann::json write_member_removed(bool removed, const std::string& team_id,
                                    const std::string& member_id, const std::string& agent_id) {
  nlohmann::json out = nlohmann::json::object();
  out["removed"] = removed;
  out["teamId"] = team_id;
  out["memberId"] = member_id;
  out["agentId"] = agent_id;
  return out;
}

namespace {

std::string text_or_empty(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<TeamMember> read_member_entries(const nlohmann::json& members,
                                            const std::string& team_id) {
  std::vector<TeamMember> out;
  if (!members.is_array()) return out;
  for (const auto& el : members) {
    if (!el.is_object()) continue;
    const auto id = el.find("id");
    const auto agent = el.find("agentId");
    if (id == el.end() || !id->is_string() || agent == el.end() || !agent->is_string()) continue;
    const auto lead = el.find("isLead");
    out.push_back(TeamMember{
        .member_id = id->get<std::string>(),
        .team_id = team_id,
        .agent_id = agent->get<std::string>(),
        .title = text_or_empty(el, "title"),
        .description = text_or_empty(el, "description"),
        .is_lead = lead != el.end() && lead->is_boolean() && lead->get<bool>(),
    });
  }
  return out;
}

nlohmann::json slim_attachment_ids(const nlohmann::json& ids) {
  auto out = nlohmann::json::array();
  if (!ids.is_array()) return out;
  for (const auto& el : ids) {
    if (el.is_string()) out.push_back(el);
  }
  return out;
}

nlohmann::json slim_attachment_entries(const nlohmann::json& attachments) {
  static constexpr std::array<std::string_view, 5> kKeep{"attachmentId", "id", "name",
                                                         "mimeType", "type"};
  auto out = nlohmann::json::array();
  if (!attachments.is_array()) return out;
  for (const auto& el : attachments) {
    if (!el.is_object()) continue;
    nlohmann::json kept = nlohmann::json::object();
    for (const auto key : kKeep) {
      const auto it = el.find(key);
      if (it != el.end()) kept[std::string(key)] = *it;
    }
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace vq::team
