#pragma once
// The skills the HTTP faces show: the local skill folders, and the skills that installed
// extensions bring, looked up for their detail page.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vq::services {

// One installed extension visible to a space, with its skills in walk order: the manifest's
// own skills, then those of each nested entry.
struct ExtensionSkills {
  nlohmann::json entry;  // the extension entry: its root and manifest
  std::vector<nlohmann::json> skills;
};

class SkillService {
 public:
  virtual ~SkillService() = default;
  // The JSON records of the skills in the local skill folders (an array). Blocking; never fails.
  virtual nlohmann::json list_local_skills() = 0;
  // The names a skill id may be installed under; empty when the id cannot name a skill.
  virtual std::vector<std::string> skill_lookup_keys(const std::string& id) = 0;
  // The installed extensions visible to the space. Blocking; throws vq::Error.
  virtual std::vector<ExtensionSkills> load_space_extension_manifests(const std::optional<std::string>& space_id) = 0;
  // The skill's detail object when it matches one of the keys, else none. Throws vq::Error.
  virtual std::optional<nlohmann::json> skill_detail_if_match(const std::vector<std::string>& keys,
                                                              const nlohmann::json& entry,
                                                              const nlohmann::json& skill) = 0;
};

}  // namespace vq::services
