#include "infra/file_team_member_store/file_team_member_store.hpp"

#include <mutex>

#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/team/team_files.hpp"
#include "infra/file_team_store/load_team.hpp"

namespace vq {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const json& empty_array() {
  static const json a = json::array();
  return a;
}

// The "members" array; absent (or not an array) reads as empty.
const json& members_of(const json& team) {
  const auto it = team.find("members");
  return it != team.end() && it->is_array() ? *it : empty_array();
}

// The text member `key` of an object, or null when absent or not text.
const std::string* str_at(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_member(const json& obj, const char* key) {
  const std::string* s = str_at(obj, key);
  return s ? *s : std::string();
}

bool text_equals(const json& obj, const char* key, std::string_view value) {
  const std::string* s = str_at(obj, key);
  return s && *s == value;
}

bool is_marked_lead(const json& member) {
  if (!member.is_object()) return false;
  const auto it = member.find("isLead");
  return it != member.end() && it->is_boolean() && it->get<bool>();
}

// The lead: the first member marked lead, else the first member; none when empty.
std::optional<std::size_t> lead_index(const json& members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (is_marked_lead(members[i])) return i;
  }
  if (!members.empty()) return 0;
  return std::nullopt;
}

bool actor_is_lead(const json& members, const std::optional<std::string>& actor) {
  if (!actor) return false;
  const std::string_view id = vq::trim(*actor);
  if (id.empty()) return false;
  const auto lead = lead_index(members);
  if (!lead) return false;
  return text_equals(members[*lead], "agentId", id);
}

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = vq::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Runs `change` on the loaded team while holding the team's file lock.
template <typename F>
auto with_team_locked(const fs::path& data_dir, const std::string& team_id, F&& change) {
  const fs::path dir = existing_team_dir(data_dir, team_id);
  const FileLock lock = team::team_file_lock(dir);
  LoadedTeam loaded = load_team(data_dir, team_id);
  return change(loaded);
}

}  // namespace

FileTeamMemberStore::FileTeamMemberStore(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

team::TeamRoster FileTeamMemberStore::team_roster(const std::string& team_id,
                                                   const std::optional<std::string>& viewer) const {
  const LoadedTeam loaded = load_team(data_dir_, team_id);
  const json& members = members_of(loaded.team);
  if (viewer && !viewer->empty()) {
    bool found = false;
    for (const auto& m : members) {
      if (text_equals(m, "agentId", *viewer)) {
        found = true;
        break;
      }
    }
    if (!found) {
      throw Error("[PERMISSION_DENIED] agent '" + *viewer + "' is not a member of project group '" +
                  team_id + "'");
    }
  }
  team::TeamRoster roster;
  roster.team_id = team_id;
  roster.title = loaded.team.contains("name") ? text_member(loaded.team, "name")
                                              : text_member(loaded.team, "title");
  roster.members = team::read_member_entries(members, team_id);
  return roster;
}

AddTeamMemberResult FileTeamMemberStore::add_team_member(const std::string& team_id,
                                                         const AddTeamMemberRequest& req) const {
  return with_team_locked(data_dir_, team_id, [&](LoadedTeam& loaded) {
    const json agent = team::read_agent_json(data_dir_, req.agent_id);
    const json& members = members_of(loaded.team);
    if (req.lead_only && !actor_is_lead(members, req.actor_id)) {
      throw Error("[PERMISSION_DENIED] only the project group lead may add members");
    }
    for (const auto& m : members) {
      if (!text_equals(m, "agentId", req.agent_id)) continue;
      auto entries = team::read_member_entries(json::array({m}), team_id);
      if (entries.empty()) {
        throw Error("[INVALID_ARGUMENT] project group '" + team_id + "' has a malformed member slot");
      }
      return AddTeamMemberResult{std::move(entries.front()), true};
    }

    std::string title;
    if (auto given = non_blank_trimmed(req.title)) {
      title = std::move(*given);
    } else if (auto name = non_blank_trimmed(text_member(agent, "name"))) {
      title = std::move(*name);
    } else {
      throw Error("[INVALID_ARGUMENT] agent '" + req.agent_id + "' has no non-empty name");
    }
    bool any_lead = false;
    for (const auto& m : members) any_lead = any_lead || is_marked_lead(m);

    json member = json::object();
    member["id"] = prefixed_id("mbr_");
    member["teamId"] = team_id;
    member["agentId"] = req.agent_id;
    member["title"] = title;
    member["description"] = req.description ? std::string(vq::trim(*req.description)) : "";
    member["isLead"] = !any_lead;
    member["position"] = req.position ? *req.position : json{{"x", 0}, {"y", 0}};

    json updated = members;
    updated.push_back(member);
    loaded.team["members"] = std::move(updated);
    team::save_team_json(loaded.dir, loaded.team);

    auto entries = team::read_member_entries(json::array({member}), team_id);
    if (entries.empty()) {
      throw Error("[INVALID_ARGUMENT] failed to build member summary for '" + team_id + "'");
    }
    return AddTeamMemberResult{std::move(entries.front()), false};
  });
}

RemoveTeamMemberResult FileTeamMemberStore::remove_team_member(
    const std::string& team_id, const RemoveTeamMemberRequest& req) const {
  return with_team_locked(data_dir_, team_id, [&](LoadedTeam& loaded) {
    const json& members = members_of(loaded.team);
    if (req.lead_only && !actor_is_lead(members, req.actor_id)) {
      throw Error("[PERMISSION_DENIED] only the project group lead may remove members");
    }
    const auto by_member = non_blank_trimmed(req.member_id);
    const auto by_agent = non_blank_trimmed(req.agent_id);
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < members.size() && !index; ++i) {
      if (by_member ? text_equals(members[i], "id", *by_member)
                    : by_agent && text_equals(members[i], "agentId", *by_agent)) {
        index = i;
      }
    }
    if (!index) {
      return RemoveTeamMemberResult{false, team_id, req.member_id.value_or(""),
                                    req.agent_id.value_or("")};
    }
    if (lead_index(members) == index) {
      throw Error("[FAILED_PRECONDITION] cannot remove the project group lead member");
    }
    RemoveTeamMemberResult result{true, team_id, text_member(members[*index], "id"),
                                  text_member(members[*index], "agentId")};
    json updated = members;
    updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(*index));
    loaded.team["members"] = std::move(updated);
    team::save_team_json(loaded.dir, loaded.team);
    return result;
  });
}

void FileTeamMemberStore::set_team_lead(const std::string& team_id,
                                        const std::string& member_id) const {
  with_team_locked(data_dir_, team_id, [&](LoadedTeam& loaded) {
    const std::string id(vq::trim(member_id));
    if (id.empty()) throw Error("[NOT_FOUND] team member '' not found");
    const json& members = members_of(loaded.team);
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < members.size() && !index; ++i) {
      if (text_equals(members[i], "id", id)) index = i;
    }
    if (!index) throw Error("[NOT_FOUND] team member '" + id + "' not found");
    const std::string* agent = str_at(members[*index], "agentId");
    if (!agent) throw Error("[INVALID_ARGUMENT] team member '" + id + "' has no agentId");
    team::read_agent_json(data_dir_, *agent);

    bool settled = true;
    for (std::size_t i = 0; i < members.size() && settled; ++i) {
      const json& m = members[i];
      const auto lead = m.is_object() ? m.find("isLead") : m.end();
      settled = m.is_object() && lead != m.end() && lead->is_boolean() &&
                lead->get<bool>() == (i == *index);
    }
    if (settled) return 0;
    json updated = members;
    for (std::size_t i = 0; i < updated.size(); ++i) {
      if (!updated[i].is_object()) {
        throw Error("[INVALID_ARGUMENT] project group '" + team_id + "' has a malformed member slot");
      }
      updated[i]["isLead"] = i == *index;
    }
    loaded.team["members"] = std::move(updated);
    team::save_team_json(loaded.dir, loaded.team);
    return 0;
  });
}

json FileTeamMemberStore::update_team_member(const std::string& team_id,
                                             const std::string& member_id,
                                             const json& patch, team::TeamSave save) const {
  // The teams API and the team tools find the member and word their refusals each by their own
  // rule: the API by the id as sent, the tools by the trimmed id.
  const bool api = save == team::TeamSave::teams_api;
  return with_team_locked(data_dir_, team_id, [&](LoadedTeam& loaded) {
    const auto it = loaded.team.find("members");
    if (it == loaded.team.end() || !it->is_array()) {
      throw Error(api ? "[INVALID_ARGUMENT] project members are missing"
                      : "[INVALID_ARGUMENT] project group '" + team_id + "' members are missing");
    }
    const std::string id = api ? member_id : std::string(vq::trim(member_id));
    json* member = nullptr;
    for (auto& m : *it) {
      if (text_equals(m, "id", id)) {
        member = &m;
        break;
      }
    }
    if (!member) throw Error((api ? "[NOT_FOUND] member '" : "[NOT_FOUND] team member '") + id + "' not found");

    const auto patched = [&](const char* key) -> const json* {
      if (!patch.is_object()) return nullptr;
      const auto p = patch.find(key);
      return p == patch.end() ? nullptr : &*p;
    };
    // Checked before anything changes: a refused patch leaves the member as it was.
    for (const char* key : {"title", "description"}) {
      if (const json* v = patched(key); v && !v->is_string() && api) {
        throw Error("[INVALID_ARGUMENT] " + std::string(key) + " must be a string");
      }
    }
    std::optional<std::string> agent;
    if (const json* v = patched("agentId")) {
      agent = v->is_string() ? std::string(vq::trim(v->get_ref<const std::string&>())) : std::string();
      // Only an agent id can name a member's agent; anything else is never looked up.
      if (api && !agent->starts_with("agt_")) throw Error("[NOT_FOUND] member agent is missing");
      if (!api && agent->empty()) throw Error("[INVALID_ARGUMENT] agentId must be a non-empty string");
      team::read_agent_json(data_dir_, *agent);
    }
    for (const char* key : {"title", "description"}) {
      if (const json* v = patched(key); v && v->is_string())
        (*member)[key] = std::string(vq::trim(v->get_ref<const std::string&>()));
    }
    if (agent) (*member)["agentId"] = *agent;
    if (const json* v = patched("position")) (*member)["position"] = *v;
    json result = *member;
    team::save_team_json(loaded.dir, loaded.team, save);
    return result;
  });
}

}  // namespace vq
