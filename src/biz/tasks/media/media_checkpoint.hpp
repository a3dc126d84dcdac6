#pragma once
// What a media task knows about its submission, stored as the task record's checkpoint after
// every step so that a restart never submits twice: the chosen target and account, the
// upstream job ids (the proof of acceptance), the artifacts reported and how far storing them
// has come. Also the arguments of a media task.
#include "infra/task_records/task_records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vq::media {

struct PendingArtifact {
  std::optional<std::string> url;  // none: already stored
  std::string mime_type;
  friend bool operator==(const PendingArtifact&, const PendingArtifact&) = default;
};

struct DownloadCheckpoint {
  std::uint64_t index = 0;  // where storage continues
  std::optional<std::string> url;
  bool bytes_stored = false;
  friend bool operator==(const DownloadCheckpoint&, const DownloadCheckpoint&) = default;
};

struct MediaCheckpoint {
  std::optional<std::string> provider_instance_id;
  std::optional<std::string> model_id;
  std::optional<std::string> wire_protocol;
  std::optional<std::string> driver_key;
  std::optional<std::string> driver_submit_tool;
  std::optional<std::string> account_id;
  std::optional<std::string> base_url;
  std::optional<std::string> credential_ref;
  std::optional<std::string> upstream_id;
  std::optional<std::string> upstream_task_id;
  nlohmann::json poll_context;  // null when none
  std::vector<PendingArtifact> pending_artifacts;
  std::optional<std::string> output_path;
  std::string workspace_root;
  std::optional<std::string> shared_root;
  std::uint64_t candidate_index = 0;
  std::optional<DownloadCheckpoint> download;
  friend bool operator==(const MediaCheckpoint&, const MediaCheckpoint&) = default;

  // An upstream id or reported artifacts: the upstream accepted the job.
  bool proves_submission() const { return upstream_id.has_value() || !pending_artifacts.empty(); }
};

// The object form (absent optionals left out, `workspaceRoot` and `candidateIndex` always).
nlohmann::json write_media_checkpoint(const MediaCheckpoint& checkpoint);
// An object (keys by name) or an array (the 17 fields by position); none for anything that
// does not form a checkpoint (missing workspaceRoot, wrong types, a duplicate key).
std::optional<MediaCheckpoint> read_media_checkpoint(const std::optional<nlohmann::json>& value);

struct GenerateArgs {
  std::optional<std::string> model;
  nlohmann::json input;
  std::optional<std::string> output_path;
};

// The task's arguments with the parameter keys moved into `input`, read as GenerateArgs; a
// failure is {"INVALID_ARGUMENT", "invalid media arguments: <reason>"}.
std::variant<GenerateArgs, tasks::TaskError> read_generate_args(nlohmann::json arguments);

}  // namespace vq::media
