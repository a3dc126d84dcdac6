#pragma once
// The skill service of the HTTP faces over the skill sources: the local skill folders, the
// lookup keys of a requested id, the installed sources with every declared skill (the
// manifest's own, then each connector's agent side), and the detail of the one that matches.
#include "biz/services/skill_service.hpp"

#include <filesystem>

namespace vq::extension {

class ExtensionSkillService final : public services::SkillService {
 public:
  explicit ExtensionSkillService(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  nlohmann::json list_local_skills() override;
  // The id as given (trimmed) and, when it differs, its normalised capability id; none when
  // the id is not a scoped resource id of a package.
  std::vector<std::string> skill_lookup_keys(const std::string& id) override;
  // Every space sees every installed package.
  std::vector<services::ExtensionSkills> load_space_extension_manifests(
      const std::optional<std::string>& space_id) override;
  std::optional<nlohmann::json> skill_detail_if_match(const std::vector<std::string>& keys, const nlohmann::json& entry,
                                                      const nlohmann::json& skill) override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace vq::extension
