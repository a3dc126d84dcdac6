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

namespace vq {
struct SearchArgs;  // domain/tool/tool_args.hpp
}

namespace vq::tool {

// The core catalogue: the 31 tools a turn offers at the top level when the session has them and
// the tool policy leaves them.
bool is_core_catalog_tool(std::string_view tool_id);
// Sorted by name (stable), later duplicates of a name dropped.
std::vector<ToolDefinition> sort_dedup_definitions(std::vector<ToolDefinition> definitions);
ToolDefinition tool_search_definition();
ToolDefinition tool_invoke_definition();

// {"tools", "totalMatched", "totalDeferredTools"}; at most `args.limit` tools (clamped to 1..50,
// 12 when not given); `exclusions` marks entries unavailable.
nlohmann::json search_tool_definitions(const std::vector<ToolDefinition>& definitions, const SearchArgs& args,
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

  // What a turn offers the model: the core catalogue as the policy leaves it, with tool.search
  // and tool.invoke. Blocking.
  std::vector<ToolDefinition> definitions() const;
  // What the inner registry's call policy and the recall policy read, as read now. Blocking.
  OfferPolicyReading read_offer_policy() const;
  // What the policies withhold of `listed` (the inner provider's own definitions, before any
  // policy) under that reading.
  static std::set<std::string, std::less<>> withheld_names(const std::vector<ToolDefinition>& listed,
                                                           const OfferPolicyReading& reading);
  // definitions() made from `listed` once what the policies withhold is known: the core
  // catalogue tools not withheld, with the two meta tools. Long-tail tools stay out of it; they
  // are found with tool.search and run through tool.invoke.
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
