#pragma once
// Hands the agent store an installed-skill listing for the life of the object (by default one
// that lists no skills), keeping its tool registry (one that offers no tools when none was
// configured), and puts back what was configured before.
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "infra/agent_store/services.hpp"

namespace vq::test {

class ScopedSkillListing {
 public:
  explicit ScopedSkillListing(agent_store::InstalledSkillListing listing = [](const auto&) {
    return std::vector<agent_store::InstalledSkillPackage>{};
  }) : previous_(agent_store::configure_agent_store_services({})) {
    agent_store::AgentStoreServices next = previous_;
    next.installed_skills = std::move(listing);
    if (!next.core_tools) {
      next.core_tools = [](const std::filesystem::path&) { return std::make_shared<agent_store::EmptyToolProvider>(); };
    }
    agent_store::configure_agent_store_services(std::move(next));
  }
  ~ScopedSkillListing() { agent_store::configure_agent_store_services(previous_); }
  ScopedSkillListing(const ScopedSkillListing&) = delete;
  ScopedSkillListing& operator=(const ScopedSkillListing&) = delete;

 private:
  agent_store::AgentStoreServices previous_;
};

}  // namespace vq::test
