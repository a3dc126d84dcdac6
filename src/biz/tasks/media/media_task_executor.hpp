#pragma once
// The media task executor ("media"): runs image, video, speech and music generations as
// background tasks. The first step submits (through a provider driver or the built-in client,
// trying another account or target only after a failure that proves nothing reached the
// upstream); later steps poll the pinned upstream job and finally download or decode the
// artifacts into the session's workspace. Everything learned is kept in the checkpoint, so a
// task is never submitted twice: after a restart a task is only polled when its checkpoint
// proves the submission, and otherwise ends unresolved.
#include "biz/tasks/media/media_checkpoint.hpp"
#include "biz/tasks/task_runtime.hpp"
#include "client/media/media_http.hpp"
#include "client/media/media_protocols.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vq {
class ModelSettingsRepository;
class ProviderSettingsRepository;
}  // namespace vq
namespace vq::provider {
class ProviderDriverExecutor;
}

namespace vq::media {

struct MediaTaskServices {
  std::shared_ptr<ModelSettingsRepository> settings;
  std::shared_ptr<ProviderSettingsRepository> providers;
  std::shared_ptr<provider::ProviderDriverExecutor> drivers;  // optional
  MediaHttpSettings http;
};

// The media kind of an owned tool id; none for other tools.
std::optional<std::string> media_task_kind(std::string_view tool_id);

class MediaTaskExecutor final : public tasks::TaskExecutor {
 public:
  explicit MediaTaskExecutor(MediaTaskServices services) : services_(std::move(services)) {}

  std::string executor_id() const override { return "media"; }
  std::vector<std::string> tool_ids() const override;
  rt::Task<tasks::TaskStep> start(tasks::TaskRecord record) override;
  rt::Task<tasks::TaskStep> poll(tasks::TaskRecord record) override;
  rt::Task<tasks::TaskStep> on_deadline(tasks::TaskRecord record) override;
  rt::Task<tasks::TaskStep> resume(tasks::TaskRecord record) override;

 private:
  MediaTaskServices services_;
};

// The steps, exposed for tests and for the executor's own operations.
rt::Task<tasks::TaskStep> submit_media_generation(MediaTaskServices services, tasks::TaskRecord record,
                                                  std::string kind, MediaCheckpoint checkpoint);
rt::Task<tasks::TaskStep> media_poll_step(MediaTaskServices services, tasks::TaskRecord record, std::string kind,
                                          MediaCheckpoint checkpoint);
rt::Task<tasks::TaskStep> complete_media_task(MediaTaskServices services, tasks::TaskRecord record, std::string kind,
                                              MediaCheckpoint checkpoint, std::vector<MediaArtifact> reported);

}  // namespace vq::media
