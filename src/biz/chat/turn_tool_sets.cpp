#include "biz/chat/turn_tool_sets.hpp"

#include <algorithm>

#include "biz/compaction/context_model.hpp"
#include "biz/model/driver_model.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "biz/tool/recall_tool_provider.hpp"
#include "infra/agent_store/agent_store.hpp"

namespace vq::chat {

struct TurnToolSets::Entry {
  ToolSetKey key;
  std::string stamp;
  std::shared_ptr<const tool::CoreToolRegistry> tools;
  std::shared_ptr<const tool::RecallToolProvider> recall;
  // The registry's own definitions, before any policy.
  std::vector<ToolDefinition> listed;
  // The last offer made of it and what the policies read then (guarded by the sets' mutex).
  tool::OfferPolicyReading reading;
  std::shared_ptr<const std::vector<ToolDefinition>> definitions;
  std::shared_ptr<const std::string> text;
  std::uint64_t tokens = 0;
  std::string fingerprint;
};

namespace {

std::shared_ptr<const tool::RecallToolProvider> recall_over(std::shared_ptr<tool::CoreToolRegistry>& registry,
                                                            const std::shared_ptr<const tool::ToolCallPolicy>& policy,
                                                            const std::shared_ptr<const tool::ToolPolicySources>& sources) {
  if (policy) registry->attach_call_policy(policy);
  return std::make_shared<const tool::RecallToolProvider>(registry, sources);
}

// The definitions as the drivers receive them, written once per offer made; none when they
// cannot be written (each model call then writes the list itself and refuses it).
std::shared_ptr<const std::string> drivers_text(const std::vector<ToolDefinition>& definitions) {
  if (definitions.empty()) return nullptr;
  try {
    return std::make_shared<const std::string>(model::driver_tools_text(definitions));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

OfferedTools offer_tool_set(std::shared_ptr<tool::CoreToolRegistry> registry,
                            const std::shared_ptr<const tool::ToolCallPolicy>& policy,
                            const std::shared_ptr<const tool::ToolPolicySources>& sources) {
  OfferedTools out;
  if (!registry) return out;
  out.recall = recall_over(registry, policy, sources);
  out.tools = std::move(registry);
  auto definitions = std::make_shared<const std::vector<ToolDefinition>>(out.recall->definitions());
  out.definitions_tokens = compaction::estimate_tools_tokens(*definitions);
  out.tools_text = drivers_text(*definitions);
  out.definitions = std::move(definitions);
  return out;
}

TurnToolSets::TurnToolSets(Stamp stamp, std::shared_ptr<const tool::ToolCallPolicy> policy,
                           std::shared_ptr<const tool::ToolPolicySources> sources, std::size_t capacity)
    : stamp_(std::move(stamp)),
      policy_(std::move(policy)),
      sources_(std::move(sources)),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t TurnToolSets::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<TurnToolSets::Entry> TurnToolSets::find(const ToolSetKey& key, const std::string& stamp) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->key == key; });
  if (it == entries_.end()) return nullptr;
  if ((*it)->stamp != stamp) {
    // Made of something that changed since: never offered again.
    entries_.erase(it);
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, it);
  return entries_.front();
}

void TurnToolSets::keep(std::shared_ptr<Entry> entry) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e->key == entry->key; });
  entries_.push_front(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_back();
}

OfferedTools TurnToolSets::offer(const ToolSetKey& key, const Make& make) {
  std::optional<std::string> stamp;
  try {
    if (stamp_) stamp = stamp_(key);
  } catch (const std::exception&) {
    // Not told what the set is made of: the turn makes its own.
  }
  if (!stamp) return offer_tool_set(make(key), policy_, sources_);

  std::shared_ptr<Entry> entry = find(key, *stamp);
  if (!entry) {
    auto registry = make(key);
    if (!registry) return {};
    entry = std::make_shared<Entry>();
    entry->key = key;
    entry->stamp = std::move(*stamp);
    entry->recall = recall_over(registry, policy_, sources_);
    entry->listed = tool::core_tool_definitions(*registry);
    entry->tools = std::move(registry);
    keep(entry);
  }

  // The settings are read for every turn: a tool switched off or a provider configured
  // anywhere (a route, an edit of the file) is seen by the next turn.
  auto reading = entry->recall->read_offer_policy();
  OfferedTools out;
  out.tools = entry->tools;
  out.recall = entry->recall;
  {
    std::lock_guard lock(mutex_);
    if (entry->definitions && entry->reading == reading) {
      out.definitions = entry->definitions;
      out.tools_text = entry->text;
      out.definitions_tokens = entry->tokens;
      out.definitions_fingerprint = entry->fingerprint;
      return out;
    }
  }
  const auto withheld = tool::RecallToolProvider::withheld_names(entry->listed, reading);
  auto definitions = std::make_shared<const std::vector<ToolDefinition>>(
      tool::RecallToolProvider::offered_definitions(entry->listed, withheld));
  const std::uint64_t tokens = compaction::estimate_tools_tokens(*definitions);
  auto text = drivers_text(*definitions);
  // An agent's profile is resolved against the definitions under their fingerprint.
  std::string fingerprint = key.agent_id ? agent_store::tool_definitions_fingerprint(*definitions) : std::string();
  {
    std::lock_guard lock(mutex_);
    entry->reading = std::move(reading);
    entry->definitions = definitions;
    entry->text = text;
    entry->tokens = tokens;
    entry->fingerprint = fingerprint;
  }
  out.definitions = std::move(definitions);
  out.tools_text = std::move(text);
  out.definitions_tokens = tokens;
  out.definitions_fingerprint = std::move(fingerprint);
  return out;
}

}  // namespace vq::chat
