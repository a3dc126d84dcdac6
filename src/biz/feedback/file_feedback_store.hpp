#pragma once
// The feedback kept in `capability_proposals.json` files (the core folder's and each agent's
// memory folders'): the listing of the core file and the resolution of an entry wherever it is
// stored, or, for an entry only the usage-analytics scan knows, its copy into the core file.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "biz/feedback/tool_feedback_service.hpp"

namespace vq::feedback {

// The feedback files in search order: core, then per agent folder (listing order) its
// `workspace/memory` and its `memory` file.
std::vector<std::filesystem::path> feedback_source_files(const std::filesystem::path& data_dir);

// The effective ids of a feedback array's elements, in order.
std::vector<std::string> effective_feedback_ids(const nlohmann::json& entries);

class FileFeedbackService final : public ToolFeedbackService {
 public:
  // `snapshot` yields the entries the usage-analytics scan found (none when empty);
  // `resolved` runs after every resolution, to clear what the analytics side cached.
  using Snapshot = std::function<std::vector<nlohmann::json>()>;
  FileFeedbackService(std::filesystem::path data_dir, Snapshot snapshot = {}, std::function<void()> resolved = {});
  nlohmann::json list_tool_feedback(std::size_t limit) override;
  nlohmann::json resolve_feedback(const std::string& feedback_id, const std::string& resolution) override;

 private:
  std::filesystem::path data_dir_;
  Snapshot snapshot_;
  std::function<void()> resolved_;
};

}  // namespace vq::feedback
