#pragma once
// The capability snapshot of a space (configured providers and their models, MCP servers,
// skills, tools by category, memories, services), in its JSON object form.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vq::services {

// The snapshot with the readiness views built from it.
struct SpaceCapabilityDetail {
  nlohmann::json snapshot;  // the JSON form; null when it cannot be made
  std::vector<std::string> categories;
  nlohmann::json providers = nlohmann::json::array();  // one readiness object per provider
  nlohmann::json models = nlohmann::json::array();     // one object per model
};

class SpaceCapabilityService {
 public:
  virtual ~SpaceCapabilityService() = default;
  // Blocking; throws vq::Error with the failure message.
  virtual nlohmann::json snapshot_json(const std::string& space_id) = 0;
  // Blocking; throws vq::Error with the failure message.
  virtual SpaceCapabilityDetail capability_detail(const std::string& space_id) = 0;
};

}  // namespace vq::services
