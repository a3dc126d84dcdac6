#pragma once
// The tasks API: GET /api/v1/tasks (a filtered, limited list of task views), /api/v1/tasks/get
// (one task with its result and progress), /api/v1/tasks/output and /api/v1/tasks/artifact
// (the bytes of a stream log or a registered artifact, streamed in 4096-byte chunks with one
// optional byte range), and the same list and lookup for the Connect methods.
#include "common/runtime/runtime.hpp"
#include "open/http/connect/connect.hpp"
#include "open/http/server/router_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vq::tasks {
class TaskStore;
class TaskFile;
}  // namespace vq::tasks

namespace vq::http {

struct AppState;

// The first of `names` present decides; null or blank is absent; a non-text value throws
// "[INVALID_ARGUMENT] <name> must be a string". Trimmed.
std::optional<std::string> read_text_field(const nlohmann::json& object, std::initializer_list<std::string_view> names);
// "[STORAGE] " + text for a text without any "[".
std::string storage_error_text(std::string_view text);

// {"items": [...]} of `spaceId`|`space_id`, `status` and `limit` (1 to 200, default 50).
nlohmann::json list_tasks_value(const tasks::TaskStore& store, const nlohmann::json& query);
// The task view with `result` and `progress`.
nlohmann::json get_task_value(const tasks::TaskStore& store, const std::string& task_id);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};
// One "bytes=" range of a file of `length` bytes; throws "[INVALID_ARGUMENT] ..." otherwise.
ByteRange parse_byte_range(std::string_view value, std::uint64_t length);
// The content type of a file extension ("application/octet-stream" when unknown).
std::string_view mime_for_extension(std::string_view extension);
// The extension of a path's final component (a trailing "/" ignored): after its last ".", none for
// ".x" or "..".
std::string file_extension(std::string_view file_name);

// 200 or 206 with the file streamed from the range's start; failures as error replies.
rt::Task<Response> file_range_response(std::shared_ptr<tasks::TaskFile> file, std::string content_type,
                                       std::optional<std::string> range);

rt::Task<Response> list_tasks(std::shared_ptr<AppState> state, Request req);
rt::Task<Response> get_task(std::shared_ptr<AppState> state, Request req);
rt::Task<Response> open_task_output(std::shared_ptr<AppState> state, Request req);
rt::Task<Response> get_task_artifact(std::shared_ptr<AppState> state, Request req);

// The Connect task methods over a task store.
class StoreConnectTaskService final : public ConnectTaskService {
 public:
  explicit StoreConnectTaskService(std::shared_ptr<tasks::TaskStore> store) : store_(std::move(store)) {}
  nlohmann::json list_tasks(const nlohmann::json& request) const override;
  nlohmann::json get_task(const nlohmann::json& request) const override;

 private:
  std::shared_ptr<tasks::TaskStore> store_;
};

}  // namespace vq::http
