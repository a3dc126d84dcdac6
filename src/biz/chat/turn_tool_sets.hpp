#pragma once
// The tool sets turns reuse: what a turn offers the model of its tools (the registry with the
// turn's call policy, its recall provider, the definitions the policy leaves and their share of
// the context estimate) is the same for every turn of a space until something it is made of
// changes. Every turn reads what its tool set is made of again (a stamp, cheap: the lists of
// extension and MCP tools, the state of a few folders and files) and the tool policy's settings,
// and reuses the set made for the same key and stamp; anything else makes a new one. The tools
// are immutable (a call's context is bound into a copy), so turns may share them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/tool/tool_definition.hpp"

namespace vq::tool {
class CoreToolRegistry;
class RecallToolProvider;
struct ToolCallPolicy;
struct ToolPolicySources;
}  // namespace vq::tool

namespace vq::chat {

// Where a turn's tools work and for whom: its workspace and shared-asset roots as given, the
// session's project and the turn's agent.
struct ToolSetKey {
  std::filesystem::path workspace_root;
  std::optional<std::filesystem::path> shared_asset_root;
  std::optional<std::string> project_id;
  std::optional<std::string> agent_id;
  friend bool operator==(const ToolSetKey&, const ToolSetKey&) = default;
};

// What a turn offers of its tools.
struct OfferedTools {
  std::shared_ptr<const tool::CoreToolRegistry> tools;
  std::shared_ptr<const tool::RecallToolProvider> recall;
  std::shared_ptr<const std::vector<ToolDefinition>> definitions;
  // The definitions as the drivers' "tools" array (model::driver_tools_text); none when empty
  // or not writable.
  std::shared_ptr<const std::string> tools_text;
  std::uint64_t definitions_tokens = 0;  // estimate_tools_tokens of the definitions
  // The agent store's fingerprint of the definitions, made with them for an agent's key; empty
  // when not made.
  std::string definitions_fingerprint;
};

class TurnToolSets {
 public:
  // What the tool set of a key is made of now; none: it cannot be told, and the turn makes
  // its own set. Blocking.
  using Stamp = std::function<std::optional<std::string>(const ToolSetKey&)>;
  // A new registry for the key (the turn tool provider factory).
  using Make = std::function<std::shared_ptr<tool::CoreToolRegistry>(const ToolSetKey&)>;

  // At most `capacity` sets are kept, the least recently used going first.
  TurnToolSets(Stamp stamp, std::shared_ptr<const tool::ToolCallPolicy> policy,
               std::shared_ptr<const tool::ToolPolicySources> sources, std::size_t capacity = 4);

  // The tools a turn with this key offers: the kept set when its stamp is unchanged, else one
  // made with `make` (a null registry: no tools). The policy's settings are read every time.
  // Blocking.
  OfferedTools offer(const ToolSetKey& key, const Make& make);

  // The sets kept now (tests).
  std::size_t size() const;

 private:
  struct Entry;
  std::shared_ptr<Entry> find(const ToolSetKey& key, const std::string& stamp);
  void keep(std::shared_ptr<Entry> entry);

  Stamp stamp_;
  std::shared_ptr<const tool::ToolCallPolicy> policy_;
  std::shared_ptr<const tool::ToolPolicySources> sources_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> entries_;  // most recently used first
};

// A registry's offer made for one turn alone: the registry with the policy attached, its
// recall provider and what that offers.
OfferedTools offer_tool_set(std::shared_ptr<tool::CoreToolRegistry> registry,
                            const std::shared_ptr<const tool::ToolCallPolicy>& policy,
                            const std::shared_ptr<const tool::ToolPolicySources>& sources);

}  // namespace vq::chat
