#pragma once
// Resolving the skill and tool ids named in an agent profile against a catalogue of
// capability references, and rewriting legacy ids inside an `agent.json` document.
#include "domain/agent/agent_profile.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Scoped capability ids, as the extension and skill modules define them; kept here, in a
// namespace of their own, until those modules provide them.
namespace scoped_id {
// The two parts of "@pkg:resource" or "@org/name/resource".
struct ScopedResourceId {
  std::string package;
  std::string resource;
};
std::optional<ScopedResourceId> parse_scoped_resource_id(std::string_view id);
bool is_valid_package_name(std::string_view text) noexcept;
bool is_valid_resource_name(std::string_view text) noexcept;
// "@org/name" -> "@org.name" (only the first '/'); anything else unchanged.
std::string canonical_package_id(std::string_view text);
// The full id of a capability that an extension declares ("@pkg:resource"), or the
// failure text.
struct CapabilityIdResult {
  std::string id;
  std::string error;  // empty on success
};
CapabilityIdResult normalize_capability_id(std::string_view plugin_id, std::string_view reference);
}  // namespace scoped_id

// Copies of the catalogue entries whose id equals a requested id (requested order;
// unknown ids are skipped).
std::vector<AgentCapabilityRef> resolve_skill_ref(std::span<const std::string> requested,
                                                  std::span<const AgentCapabilityRef> catalogue);
// As above, but a requested id may also name an entry through the alternative forms of
// its scoped id ("P.R", "P:R", "P/R", and P with its first '.' turned into '/').
std::vector<AgentCapabilityRef> resolve_tool_ref(std::span<const std::string> requested,
                                                 std::span<const AgentCapabilityRef> catalogue);

// Rewrites legacy skill and tool ids of an `agent.json` document in place; true when
// anything changed.
bool normalize_agent_capability_ids(nlohmann::json& document);

}  // namespace vq
