#pragma once
// The capability snapshot of a space (configured providers and their models, MCP servers,
// skills, tools by category, memories, services), in its JSON object form.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vq::services {

class SpaceCapabilityService {
 public:
  virtual ~SpaceCapabilityService() = default;
  // Blocking; throws vq::Error with the failure message.
  virtual nlohmann::json snapshot_json(const std::string& space_id) = 0;
};

}  // namespace vq::services
