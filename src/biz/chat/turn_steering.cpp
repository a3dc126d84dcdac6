// Steering: input for a session whose turn is running joins that turn's pending steers (the
// worker takes them at its next step boundary); without a steerable turn it waits in the
// session's queue behind earlier input or starts a new turn. Steers a turn never took are
// recycled into the queue when the turn ends.
#include <nlohmann/json.hpp>

#include "biz/chat/turn_input.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/daemon_event.hpp"
#include "infra/session_queue/session_queue.hpp"

namespace vq::chat {

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "velquined::chat";
constexpr std::string_view kNoActiveTurn = "[CONFLICT] session has no active model turn";
constexpr std::string_view kEmptySteer = "[INVALID_ARGUMENT] steer message must not be empty";

bool steer_is_empty(const ModelMessage& message) { return trim(message.content).empty() && message.images.empty(); }

json steer_pending_payload(const std::string& session_id, const std::string& turn_id, const PendingSteer& steer) {
  return json{{"sessionId", session_id},
              {"threadId", session_id},
              {"turnId", turn_id},
              {"runId", turn_id},
              {"steerId", steer.steer_id},
              {"content", steer.text},
              {"steerContent", steer.text},
              {"source", steer.source ? json(*steer.source) : json(nullptr)},
              {"attachmentIds", steer.attachment_ids},
              {"createdAtUnixMs", steer.created_at_ms},
              {"inputMode", "steer"}};
}

template <class Fn>
auto blocking(Fn fn) -> rt::Task<std::invoke_result_t<Fn&>> {
  co_return co_await rt::spawn_blocking(std::move(fn));
}

}  // namespace

std::optional<ModelSelection> context_model_selection(const std::string& model_id,
                                                      const std::optional<std::string>& provider_instance_id,
                                                      const std::optional<std::string>& wire_protocol) {
  const std::string_view model = trim(model_id);
  if (model.empty() && !provider_instance_id) return std::nullopt;
  try {
    if (model.starts_with("group:")) {
      const std::string_view group = trim(model.substr(6));
      if (group.empty()) return ModelSelection{};
      return new_model_selection(group, std::nullopt, std::nullopt, std::nullopt);
    }
    // A provider instance without a model names no target: the default route.
    if (model.empty()) return ModelSelection{};
    return new_model_selection(std::nullopt, provider_instance_id, model, wire_protocol);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string TurnRuntime::active_turn_id(const std::string& session_id) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  if (it == registry_.end() || it->second.control.is_cancelled()) throw Error(std::string(kNoActiveTurn));
  return it->second.turn_id;
}

std::string TurnRuntime::push_pending_steer(const std::string& session_id, PendingSteer steer) {
  if (steer_is_empty(steer.message)) throw Error(std::string(kEmptySteer));
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  if (it == registry_.end() || it->second.control.is_cancelled()) throw Error(std::string(kNoActiveTurn));
  const std::string turn_id = it->second.turn_id;
  // Under the registry mutex, so the draft's steers and "steer_pending" follow the push order.
  if (drafts_) drafts_->push_steer(session_id, turn_id, steer.message);
  publish("steer_pending", steer_pending_payload(session_id, turn_id, steer));
  it->second.pending_steers.push_back(std::move(steer));
  return turn_id;
}

bool TurnRuntime::has_pending_steers(const std::string& session_id, const std::string& turn_id) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  return it != registry_.end() && it->second.turn_id == turn_id && !it->second.control.is_cancelled() &&
         !it->second.pending_steers.empty();
}

std::vector<PendingSteer> TurnRuntime::take_pending_steers(const std::string& session_id, const std::string& turn_id) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  if (it == registry_.end() || it->second.turn_id != turn_id || it->second.control.is_cancelled()) return {};
  return std::exchange(it->second.pending_steers, {});
}

std::vector<PendingSteer> TurnRuntime::take_unconsumed_steers(const std::string& session_id,
                                                              const std::string& turn_id) {
  std::vector<PendingSteer> taken;
  std::lock_guard lock(registry_mutex_);
  if (auto node = orphaned_steers_.extract({session_id, turn_id}); !node.empty()) taken = std::move(node.mapped());
  auto it = registry_.find(session_id);
  if (it != registry_.end() && it->second.turn_id == turn_id) {
    for (auto& steer : it->second.pending_steers) taken.push_back(std::move(steer));
    it->second.pending_steers.clear();
  }
  return taken;
}

rt::Task<void> TurnRuntime::recycle_unconsumed_steers(std::string session_id, std::string turn_id) {
  std::vector<PendingSteer> steers = take_unconsumed_steers(session_id, turn_id);
  if (drafts_) drafts_->take_steers(session_id, turn_id);
  // A turn that took every steer announces nothing.
  if (steers.empty()) co_return;
  json ids = json::array();
  for (const auto& steer : steers) ids.push_back(steer.steer_id);
  bool recycled = false;
  if (auto queue = options_.queue) {
    const std::string project_id = co_await queue_project_id(session_id, std::nullopt);
    std::optional<SessionQueueState> snapshot;
    // Newest first, each at the front: the queue then holds them in the order they arrived.
    for (auto steer = steers.rbegin(); steer != steers.rend(); ++steer) {
      session::QueueEnqueueRequest q;
      q.session_id = session_id;
      q.project_id = project_id;
      q.content = steer->text;
      q.attachment_ids = steer->attachment_ids;
      q.source_steer_id = steer->steer_id;
      q.degraded_from_steer = true;
      q.insert_first = true;
      try {
        auto enqueue = [queue, q] { return queue->enqueue(q).snapshot; };
        snapshot = co_await blocking(std::move(enqueue));
        recycled = true;
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        log::warn(kTarget, "failed to recycle unconsumed steer into session queue",
                  {{"session_id", session_id}, {"turn_id", turn_id}, {"steer_id", steer->steer_id}, {"error", e.what()}});
      }
    }
    if (snapshot && events_) events_->publish(build_queue_updated_event(*snapshot));
  }
  publish("steer_pending_cleared", json{{"sessionId", session_id},
                                        {"threadId", session_id},
                                        {"turnId", turn_id},
                                        {"steerIds", ids},
                                        {"recycledToQueue", recycled}});
}

rt::Task<SteerOutcome> TurnRuntime::steer_active_turn(SteerRequest request) {
  std::vector<ChatContentPart> parts = request.parts;
  if (parts.empty()) parts = input_content_parts(request.text.value_or(std::string()), request.files);
  check_content_attachments(parts, request.files);
  const std::string text = join_text_parts(parts);
  std::optional<std::filesystem::path> root;
  if (request.tool_workspace) root = validate_directory_argument(request.tool_workspace, "tool workspace");
  ModelMessage message = new_model_message_with_text(text);
  if (!request.files.empty()) {
    // Images are decoded and maybe transcoded: off the runtime threads.
    auto build = [text, files = request.files, root] {
      ModelMessage m = build_attachment_message(text, files, root);
      if (root) append_workspace_attachment_note(m, files);
      return m;
    };
    auto building = rt::spawn_blocking(std::move(build));
    message = co_await std::move(building);
  }
  if (steer_is_empty(message)) throw Error(std::string(kEmptySteer));

  PendingSteer steer;
  steer.steer_id = "steer-" + short_hex(16);
  steer.text = text;
  steer.source = request.source;  // "steer_pending" shows it as given; what is stored is trimmed
  steer.parts = request.parts;  // only ready-made parts are stored with the steer
  for (const auto& f : request.files) steer.attachment_ids.push_back(f.attachment_id);
  steer.message = std::move(message);

  SteerOutcome outcome;
  outcome.steer_id = steer.steer_id;
  outcome.session_id = request.session_id;

  auto locking = turn_locks_.lock(request.session_id);
  rt::MutexGuard session_lock = co_await std::move(locking);
  steer.created_at_ms = unix_ms();

  // 1. The running turn takes it at its next step boundary.
  try {
    active_turn_id(request.session_id);
    outcome.turn_id = push_pending_steer(request.session_id, steer);
    outcome.status = SteerOutcome::Status::steered;
    co_return outcome;
  } catch (const Error&) {
    // No steerable turn: the steer degrades.
  }

  // 2. Earlier input waits in the queue: the steer goes before it, never past it.
  if (auto queue = options_.queue) {
    const std::string session_id = request.session_id;
    auto pending = [queue, session_id] {
      try {
        return queue->has_pending(session_id);
      } catch (const std::exception&) {
        return false;
      }
    };
    if (co_await blocking(std::move(pending))) {
      std::optional<std::string> space = request.context ? request.context->space_id : std::nullopt;
      session::QueueEnqueueRequest q;
      q.session_id = session_id;
      q.project_id = co_await queue_project_id(session_id, space);
      q.content = steer.text;
      q.attachment_ids = steer.attachment_ids;
      q.degraded_from_steer = true;
      q.source_steer_id = steer.steer_id;
      q.insert_first = true;
      if (request.context) q.model_target = request.context->model_target;
      auto enqueue = [queue, q] { return queue->enqueue(q); };
      session::QueueItemResult result = co_await blocking(std::move(enqueue));
      if (events_) events_->publish(build_queue_updated_event(result.snapshot));
      outcome.status = SteerOutcome::Status::degraded_queued;
      outcome.queue_item = std::move(result.item);
      co_return outcome;
    }
  }

  // 3. Otherwise the steer starts a turn where the session's last turn ran.
  std::optional<ExecutionContext> context = request.context;
  if (!context) context = co_await lookup_execution_context(std::string(), request.session_id);
  if (!context) throw Error(std::string(kNoActiveTurn));
  StartTurnRequest start;
  start.session_id = request.session_id;
  start.content = steer.text;
  start.parts = request.parts;
  start.files = std::move(request.files);
  if (context->model_target) {
    start.model_id = target_model_key(*context->model_target);
    start.provider_instance_id = target_provider_instance(*context->model_target);
    start.wire_protocol = context->model_target->wireProtocol;
  }
  if (request.target && !request.target->empty()) {
    start.model_id = target_model_key(*request.target);
    start.provider_instance_id = target_provider_instance(*request.target);
    start.wire_protocol = request.target->wireProtocol;
  }
  start.space_id = context->space_id;
  start.team_id = context->team_id;
  start.team_context = context->extra_system_prompt;
  start.tool_workspace =
      validate_directory_argument(context->workspace_root ? context->workspace_root : request.tool_workspace,
                                  "tool workspace");
  try {
    start.shared_asset_dir = validate_directory_argument(context->shared_asset_root, "shared asset directory");
  } catch (const Error&) {
    start.shared_asset_dir.reset();
  }
  start.append_user_message = true;
  start.turn_row_exists = false;
  start.take_session_lock = false;  // held here
  outcome.turn_id = co_await prepare_turn(std::move(start));
  outcome.status = SteerOutcome::Status::degraded_new_turn;
  co_return outcome;
}

std::string TurnRuntime::steer_running_turn(const std::string& session_id, const std::string& content) {
  PendingSteer steer;
  steer.text = content;
  steer.message = new_model_message_with_text(content);
  if (steer_is_empty(steer.message)) throw Error(std::string(kEmptySteer));
  active_turn_id(session_id);
  steer.steer_id = "steer-" + short_hex(16);
  steer.created_at_ms = unix_ms();
  std::string id = steer.steer_id;
  push_pending_steer(session_id, std::move(steer));
  return id;
}

rt::Task<std::optional<ChatQueueItem>> TurnRuntime::queue_behind_running_turn(std::string session_id,
                                                                           std::string content) {
  if (trim(content).empty()) throw Error("[INVALID_ARGUMENT] queued message must not be empty");
  auto queue = options_.queue;
  if (!queue) throw Error("[UNAVAILABLE] session queue is not configured");
  // Under the session's lock: a turn seen running here has not begun its end, so its
  // continuation finds the item.
  auto locking = turn_locks_.lock(session_id);
  rt::MutexGuard session_lock = co_await std::move(locking);
  if (!session_has_active_turn(session_id)) co_return std::nullopt;
  session::QueueEnqueueRequest q;
  q.session_id = session_id;
  q.project_id = co_await queue_project_id(session_id, std::nullopt);
  q.content = std::move(content);
  auto enqueue = [queue, q] { return queue->enqueue(q); };
  session::QueueItemResult result = co_await blocking(std::move(enqueue));
  if (events_) events_->publish(build_queue_updated_event(result.snapshot));
  co_return std::move(result.item);
}

}  // namespace vq::chat
