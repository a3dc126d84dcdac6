#include "domain/agent/agent_profile.hpp"

#include "common/error.hpp"
#include "domain/agent/detail/record_reader.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace vq {

using namespace agent_detail;
using nlohmann::json;

bool is_valid_agent_id(std::string_view id) noexcept {
  if (id.size() <= 4 || id.substr(0, 4) != "agt_") return false;
  for (char c : id.substr(4)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void check_agent_dir_name(std::string_view id) {
  if (!is_valid_agent_id(id)) throw Error(std::string(kAgentDirNameError));
}

namespace {

constexpr auto kDump = json::error_handler_t::replace;

template <class J>
J ref_to(const AgentCapabilityRef& r) {
  J o = J::object();
  o["id"] = r.id;
  o["kind"] = r.kind;
  o["name"] = r.name;
  if (!r.name_zh.empty()) o["nameZh"] = r.name_zh;
  if (!r.name_en.empty()) o["nameEn"] = r.name_en;
  o["description"] = r.description;
  o["source"] = r.source;
  return o;
}

template <class J>
J refs_to(const std::vector<AgentCapabilityRef>& refs) {
  J a = J::array();
  for (const auto& r : refs) a.push_back(ref_to<J>(r));
  return a;
}

template <class J>
J profile_to(const AgentProfile& p) {
  J o = J::object();
  o["id"] = p.id;
  o["likeness"] = p.likeness;
  auto opt = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  opt("name", p.name);
  opt("signature", p.signature);
  opt("description", p.description);
  opt("avatar", p.avatar);
  opt("status", p.status);
  opt("personality", p.personality);
  opt("tone", p.tone);
  opt("systemPrompt", p.system_prompt);
  opt("desiredWork", p.desired_work);
  o["model"] = p.model;
  o["roleModels"] = p.role_models;
  if (!p.skills.empty()) o["skills"] = p.skills;
  if (!p.tools.empty()) o["tools"] = p.tools;
  o["skillRefs"] = refs_to<J>(p.skill_refs);
  o["toolRefs"] = refs_to<J>(p.tool_refs);
  o["roleModelRefs"] = refs_to<J>(p.role_model_refs);
  return o;
}

// Reads a record given as an object (by key) or as an array of its fields (by position).
// `required_prefix` is how many leading fields an array must hold.
template <std::size_t N, class Fn>
void read_record(const json& v, const std::array<std::string_view, N>& keys, std::size_t required_prefix,
                 std::string_view expecting, const std::array<bool, N>& required, Fn&& field) {
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      const json* m = member(v, keys[i]);
      if (m) field(i, *m);
    }
    for (std::size_t i = 0; i < N; ++i)
      if (required[i] && !member(v, keys[i])) missing_field(keys[i]);
    return;
  }
  if (v.is_array()) {
    if (v.size() > N) throw Error("trailing characters");
    if (v.size() < required_prefix) invalid_length(v.size(), expecting);
    for (std::size_t i = 0; i < v.size(); ++i) field(i, v[i]);
    return;
  }
  invalid_type(v, expecting);
}

std::vector<AgentCapabilityRef> read_refs(const json& v) {
  std::vector<AgentCapabilityRef> out;
  if (v.is_null()) return out;
  if (!v.is_array()) invalid_type(v, "a sequence");
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read_capability_ref(e));
  return out;
}

}  // namespace

std::string capability_ref_json_text(const AgentCapabilityRef& ref) {
  return ref_to<nlohmann::ordered_json>(ref).dump(-1, ' ', false, kDump);
}

std::string agent_profile_json_text(const AgentProfile& profile) {
  return profile_to<nlohmann::ordered_json>(profile).dump(-1, ' ', false, kDump);
}

json capability_ref_to_value(const AgentCapabilityRef& ref) { return ref_to<json>(ref); }
json agent_profile_to_value(const AgentProfile& profile) { return profile_to<json>(profile); }

AgentCapabilityRef read_capability_ref(const json& v) {
  static constexpr std::array<std::string_view, 7> keys = {"id", "kind", "name", "nameZh", "nameEn", "description",
                                                           "source"};
  static constexpr std::array<bool, 7> required = {true, true, true, false, false, true, true};
  AgentCapabilityRef r;
  read_record(v, keys, 7, "struct AgentCapabilityRef with 7 elements", required, [&](std::size_t i, const json& f) {
    switch (i) {
      case 0: r.id = read_string(f); break;
      case 1: r.kind = read_string(f); break;
      case 2: r.name = read_string(f); break;
      case 3: r.name_zh = read_opt_string(f).value_or(""); break;
      case 4: r.name_en = read_opt_string(f).value_or(""); break;
      case 5: r.description = read_string(f); break;
      case 6: r.source = read_string(f); break;
    }
  });
  return r;
}

AgentProfile read_agent_profile_value(const json& v) {
  static constexpr std::array<std::string_view, 18> keys = {
      "id",    "likeness",    "name",  "signature",  "description", "avatar", "status",    "personality", "tone",
      "systemPrompt", "desiredWork", "model", "roleModels", "skills",      "tools",  "skillRefs", "toolRefs",
      "roleModelRefs"};
  static constexpr std::array<bool, 18> required = {true,  true,  false, false, false, false, false, false, false,
                                                    false, false, false, false, false, false, false, false, false};
  AgentProfile p;
  read_record(v, keys, 2, "struct AgentProfile with 18 elements", required, [&](std::size_t i, const json& f) {
    switch (i) {
      case 0: p.id = read_string(f); break;
      case 1: p.likeness = read_string(f); break;
      case 2: p.name = read_opt_string(f); break;
      case 3: p.signature = read_opt_string(f); break;
      case 4: p.description = read_opt_string(f); break;
      case 5: p.avatar = read_opt_string(f); break;
      case 6: p.status = read_opt_string(f); break;
      case 7: p.personality = read_opt_string(f); break;
      case 8: p.tone = read_opt_string(f); break;
      case 9: p.system_prompt = read_opt_string(f); break;
      case 10: p.desired_work = read_opt_string(f); break;
      case 11: p.model = read_string(f); break;
      case 12: p.role_models = read_string_list(f); break;
      case 13: p.skills = read_string_list(f); break;
      case 14: p.tools = read_string_list(f); break;
      case 15: p.skill_refs = read_refs(f); break;
      case 16: p.tool_refs = read_refs(f); break;
      case 17: p.role_model_refs = read_refs(f); break;
    }
  });
  return p;
}

AgentProfile parse_agent_profile_text(std::string_view text) { return read_agent_profile_value(parse_json_text(text)); }

}  // namespace vq
