#pragma once
// The agent's persona and bindings (`AgentProfile`) and a resolved skill or tool
// reference (`AgentCapabilityRef`), with their JSON forms and the agent-id rule.
// The codecs for use inside other documents are in agent_json.hpp.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

struct AgentCapabilityRef {
  std::string id;
  std::string kind;  // "skill" or "tool"
  std::string name;
  std::string name_zh;  // may be empty
  std::string name_en;  // may be empty
  std::string description;
  std::string source;  // "builtin" or "extension:" + package

  bool operator==(const AgentCapabilityRef&) const = default;
};

struct AgentProfile {
  std::string id;
  std::string likeness;
  std::optional<std::string> name;
  std::optional<std::string> signature;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> status;
  std::optional<std::string> personality;
  std::optional<std::string> tone;
  std::optional<std::string> system_prompt;
  std::optional<std::string> desired_work;
  std::string model;
  std::vector<std::string> role_models;
  std::vector<std::string> skills;
  std::vector<std::string> tools;
  std::vector<AgentCapabilityRef> skill_refs;
  std::vector<AgentCapabilityRef> tool_refs;
  std::vector<AgentCapabilityRef> role_model_refs;

  bool operator==(const AgentProfile&) const = default;
};

inline constexpr std::string_view kDefaultAgentId = "agt_default";

// Returned when an id is not "agt_" followed by one or more ASCII letters, digits or '_'.
inline constexpr std::string_view kAgentDirNameError =
    "[INVALID_ARGUMENT] agent directory must be named agt_<md5(timestamp+uuid)>";

// True for a valid agent id. Every id that reaches a path builder passes here first.
bool is_valid_agent_id(std::string_view id) noexcept;
// Throws vq::Error(kAgentDirNameError) for an invalid id.
void check_agent_dir_name(std::string_view id);

// The record form keeps the declared key order (compact text); the generic value orders
// keys by bytes, which is what `agent.json` carries.
std::string capability_ref_json_text(const AgentCapabilityRef& ref);
std::string agent_profile_json_text(const AgentProfile& profile);
nlohmann::json capability_ref_to_value(const AgentCapabilityRef& ref);
nlohmann::json agent_profile_to_value(const AgentProfile& profile);

// Reading. Failures throw vq::Error carrying the JSON reader's message alone (with its
// position when read from text); callers put their own prefix before it.
AgentCapabilityRef read_capability_ref(const nlohmann::json& value);
AgentProfile read_agent_profile_value(const nlohmann::json& value);
AgentProfile parse_agent_profile_text(std::string_view text);

}  // namespace vq
