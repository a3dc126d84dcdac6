#include "domain/agent/agent_profile.hpp"

#include "common/error.hpp"
#include "domain/agent/agent_json.hpp"

namespace vq {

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

namespace json {

namespace {

// A copy of an object without the null members of the given keys, so that the record
// reader takes them as absent.
Node drop_nulls(const Node& n, std::initializer_list<std::string_view> keys) {
  auto nullable = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  if (n.is_object()) {
    std::vector<Member> kept;
    kept.reserve(n.members().size());
    for (const Member& m : n.members())
      if (!(m.value.is_null() && nullable(m.key))) kept.push_back(m);
    return Node::object(std::move(kept), n.begin(), n.end());
  }
  return n;
}

// In the array form a null list takes the list's default.
template <class R>
Node array_nulls_to_empty(const Node& n, std::initializer_list<std::size_t> list_positions,
                          std::initializer_list<std::size_t> text_positions) {
  if (!n.is_array()) return n;
  std::vector<Node> items = n.items();
  for (std::size_t i : list_positions)
    if (i < items.size() && items[i].is_null()) items[i] = Node::array({}, items[i].begin(), items[i].end());
  for (std::size_t i : text_positions)
    if (i < items.size() && items[i].is_null()) items[i] = Node::string("", items[i].begin(), items[i].end());
  return Node::array(std::move(items), n.begin(), n.end());
}

}  // namespace

AgentCapabilityRef Codec<AgentCapabilityRef>::read(const Node& n) {
  Node fixed = n.is_array() ? array_nulls_to_empty<AgentCapabilityRef>(n, {}, {3, 4})
                            : drop_nulls(n, {"nameZh", "nameEn"});
  return detail::read_record<AgentCapabilityRef>(fixed);
}

AgentProfile Codec<AgentProfile>::read(const Node& n) {
  Node fixed = n.is_array() ? array_nulls_to_empty<AgentProfile>(n, {12, 13, 14, 15, 16, 17}, {})
                            : drop_nulls(n, {"roleModels", "skills", "tools", "skillRefs", "toolRefs",
                                             "roleModelRefs"});
  return detail::read_record<AgentProfile>(fixed);
}

void Codec<AgentMemory>::write(Writer& w, const AgentMemory& m) {
  w.begin_object();
  w.key("id");
  w.string(m.id);
  w.key("tier");
  w.string(m.tier);
  w.key("content");
  w.string(m.content);
  w.key("firstWrittenAtMs");
  if (m.first_written_at_ms) w.integer(*m.first_written_at_ms);
  else w.null();
  w.key("lastRecalledAtMs");
  if (m.last_recalled_at_ms) w.integer(*m.last_recalled_at_ms);
  else w.null();
  w.key("recallCount");
  w.unsigned_integer(m.recall_count);
  if (!m.task_category.empty()) {
    w.key("taskCategory");
    w.string(m.task_category);
  }
  w.key("contributionScore");
  w.number(m.contribution_score);
  if (!m.key_steps.empty()) {
    w.key("keySteps");
    json::write(w, m.key_steps);
  }
  w.end_object();
}

nlohmann::json Codec<AgentMemory>::value(const AgentMemory& m) {
  nlohmann::json v = detail::record_value(m);
  v["firstWrittenAtMs"] = m.first_written_at_ms ? nlohmann::json(*m.first_written_at_ms) : nlohmann::json(nullptr);
  v["lastRecalledAtMs"] = m.last_recalled_at_ms ? nlohmann::json(*m.last_recalled_at_ms) : nlohmann::json(nullptr);
  return v;
}

}  // namespace json

namespace {

template <class F>
auto reading(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
}

}  // namespace

std::string capability_ref_json_text(const AgentCapabilityRef& ref) { return json::to_text(ref); }
std::string agent_profile_json_text(const AgentProfile& profile) { return json::to_text(profile); }
nlohmann::json capability_ref_to_value(const AgentCapabilityRef& ref) { return json::to_value(ref); }
nlohmann::json agent_profile_to_value(const AgentProfile& profile) { return json::to_value(profile); }

AgentCapabilityRef read_capability_ref(const nlohmann::json& value) {
  return reading([&] { return json::from_value<AgentCapabilityRef>(value); });
}
AgentProfile read_agent_profile_value(const nlohmann::json& value) {
  return reading([&] { return json::from_value<AgentProfile>(value); });
}
AgentProfile parse_agent_profile_text(std::string_view text) {
  return reading([&] { return json::from_text<AgentProfile>(text); });
}

}  // namespace vq
