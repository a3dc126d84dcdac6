#pragma once
// The provider a turn sees its tools through: a fixed core catalogue at the top level, every
// other tool the session may use found with "@velquine.core:tool.search" and run through
// "@velquine.core:tool.invoke", and tools the space cannot use hidden by the tool policy.
// Immutable: binding to a call's context makes a new provider.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "biz/tool/core_tool_registry.hpp"
#include "biz/tool/tool_policy.hpp"

namespace vq::tool {

// The 31 tools offered at the top level whatever the session.
bool is_core_catalog_tool(std::string_view tool_id);
// Sorted by name (stable), later duplicates of a name dropped.
std::vector<ToolDefinition> sort_dedup_definitions(std::vector<ToolDefinition> definitions);
ToolDefinition tool_search_definition();
ToolDefinition tool_invoke_definition();

struct ToolSearchArgs {
  std::optional<std::string> query;
  std::optional<std::string> package_id;
  bool include_core = false;
  bool include_unavailable = false;
  std::size_t limit = 12;
};
// Throws vq::Error "invalid arguments for @velquine.core:tool.search: ...".
ToolSearchArgs read_tool_search_args(const nlohmann::json& arguments);
// {"tools", "totalMatched", "totalDeferredTools"}; `exclusions` marks entries unavailable.
nlohmann::json search_tool_definitions(const std::vector<ToolDefinition>& definitions, const ToolSearchArgs& args,
                                       const ToolExclusionMap* exclusions);

// What the policies over a turn's tools read at one moment: equal readings withhold the same
// tools.
struct OfferPolicyReading {
  SharedJson call_settings;  // the registry's call policy (disabled tools)
  ToolPolicyReading recall;  // the recall policy (disabled and unconfigured tools)
  friend bool operator==(const OfferPolicyReading& a, const OfferPolicyReading& b) {
    return same_document(a.call_settings, b.call_settings) && a.recall == b.recall;
  }
};

class RecallToolProvider : public std::enable_shared_from_this<RecallToolProvider> {
 public:
  RecallToolProvider(std::shared_ptr<const CoreToolRegistry> inner, std::shared_ptr<const ToolPolicySources> sources);

  // The core catalogue the policy leaves, with tool.search and tool.invoke. Blocking.
  std::vector<ToolDefinition> definitions() const;
  // Every tool the policy leaves (long-tail ones included) with the two meta tools. Blocking.
  std::vector<ToolDefinition> all_definitions() const;
  // What the inner registry's call policy and the recall policy read, as read now. Blocking.
  OfferPolicyReading read_offer_policy() const;
  // What all_definitions leaves out of `listed` (the inner provider's own definitions, before
  // any policy) under that reading.
  static std::set<std::string, std::less<>> withheld_names(const std::vector<ToolDefinition>& listed,
                                                           const OfferPolicyReading& reading);
  // all_definitions made from `listed` once what it withholds is known.
  static std::vector<ToolDefinition> offered_definitions(const std::vector<ToolDefinition>& listed,
                                                         const std::set<std::string, std::less<>>& withheld);
  // The named tools the policy leaves, long-tail ones included; no meta tools. Blocking.
  std::vector<ToolDefinition> definitions_named(const std::vector<std::string>& names) const;
  // A meta tool, or any other tool of the inner provider under its resolved name.
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const;
  std::shared_ptr<const RecallToolProvider> bind(ToolCallContext context) const;
  bool requires_trusted_session(std::string_view name) const;
  const std::shared_ptr<const CoreToolRegistry>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<const CoreToolRegistry> inner_;
  std::shared_ptr<const ToolPolicySources> sources_;
};

}  // namespace vq::tool
