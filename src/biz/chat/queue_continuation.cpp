// The queue continuation: when a turn ends, the queue items it ran are settled, the queue is
// frozen when the turn did not end normally, and the session's next pending input becomes a
// new turn when the queue's mode allows it. Also the start of reserved items for a caller that
// resumes a queue.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "biz/chat/chat_runtime.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/daemon_event.hpp"
#include "infra/session_queue/session_queue.hpp"
#include "common/util/unique_list.hpp"

namespace vq::chat {

namespace {

constexpr std::string_view kQueueLogTarget = "velquined::chat";

template <class Fn>
auto blocking(Fn fn) -> rt::Task<std::invoke_result_t<Fn&>> {
  co_return co_await rt::spawn_blocking(std::move(fn));
}

bool is_stop_status(std::string_view status) { return status == "stopped" || status == "canceled" || status == "failed"; }

}  // namespace

rt::KeyedMutexes& default_session_queue_locks() {
  static rt::KeyedMutexes locks;
  return locks;
}

rt::Task<std::string> ChatRuntime::start_queued_turn(ExecutionContext, std::vector<ChatQueueItem>) {
  // A runtime without an attachment loader cannot turn queued input into a turn.
  throw Error("[INTERNAL] attachment loader is not configured");
  co_return std::string();
}

rt::Task<std::string> TurnRuntime::queue_project_id(std::string session_id, std::optional<std::string> given) {
  if (given && !trim(*given).empty()) co_return std::string(trim(*given));
  try {
    auto row = co_await sessions_->get_session_row(session_id);
    if (row && row->project_id && !trim(*row->project_id).empty()) co_return *row->project_id;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
  co_return std::string("default");
}

rt::Task<std::vector<FileDescriptor>> TurnRuntime::load_queued_attachments(std::vector<std::string> ids) {
  std::vector<FileDescriptor> files;
  if (ids.empty()) co_return files;
  std::shared_ptr<AttachmentStore> store = options_.attachments;
  if (!store) throw Error("[INTERNAL] attachment loader is not configured");
  auto load = [store, ids] {
    std::vector<FileDescriptor> out;
    for (const auto& id : ids) {
      out.push_back(make_file_descriptor_default_mime(id, store->read_stored_attachment(id), std::nullopt, std::nullopt));
    }
    return out;
  };
  files = co_await blocking(std::move(load));
  co_return files;
}

rt::Task<std::string> TurnRuntime::start_queued_turn(ExecutionContext context, std::vector<ChatQueueItem> items) {
  co_return co_await launch_queued_items(std::move(context), std::move(items));
}

rt::Task<std::string> TurnRuntime::launch_queued_items(ExecutionContext context, std::vector<ChatQueueItem> items) {
  StartTurnRequest start;
  start.session_id = context.session_id;
  UniqueList<std::string> attachment_ids;
  std::optional<ModelSelection> target;
  for (const auto& item : items) {
    if (!start.content.empty()) start.content += "\n\n";
    start.content += item.content;
    for (const auto& id : item.attachmentIds) attachment_ids.add(id);
    start.queue_item_ids.push_back(item.queueItemId);
    if (!target && item.modelTarget && !item.modelTarget->empty()) target = item.modelTarget;
  }
  const std::optional<ModelSelection>& model = target ? target : context.model_target;
  if (model) {
    start.model_id = target_model_key(*model);
    start.provider_instance_id = target_provider_instance(*model);
    start.wire_protocol = model->groupId ? std::nullopt : model->wireProtocol;
  }
  start.space_id = context.space_id;
  start.team_id = context.team_id;
  start.team_context = context.extra_system_prompt;
  start.tool_workspace = context.workspace_root;
  start.shared_asset_dir = context.shared_asset_root;
  start.files = co_await load_queued_attachments(attachment_ids.take());
  start.append_user_message = true;
  start.turn_row_exists = false;
  start.take_session_lock = false;  // the caller holds the session's lock
  co_return co_await prepare_turn(std::move(start));
}

rt::Task<void> TurnRuntime::launch_next_queued_turn(std::string session_id, std::string status,
                                                    std::vector<std::string> queue_item_ids, std::string turn_id,
                                                    std::optional<std::string> error) {
  std::shared_ptr<session::SessionQueueRepository> queue = options_.queue;
  if (!queue) co_return;
  const std::string project_id = co_await queue_project_id(session_id, std::nullopt);
  auto warn = [&](std::string_view message, const std::string& what) {
    log::warn(kQueueLogTarget, message, {{"session_id", session_id}, {"turn_id", turn_id}, {"error", what}});
  };
  auto announce = [this](const SessionQueueState& snapshot) {
    if (events_) events_->publish(build_queue_updated_event(snapshot));
  };

  // 1. Settle the items this turn ran.
  if (!queue_item_ids.empty()) {
    try {
      if (status == "completed" || status == "paused_for_user_ask") {
        auto consume = [queue, session_id, queue_item_ids, turn_id] {
          return queue->consume(session_id, queue_item_ids, turn_id);
        };
        co_await blocking(std::move(consume));
      } else {
        auto release = [queue, project_id, session_id, queue_item_ids, status, error] {
          return queue->record_launch_failure(project_id, session_id, queue_item_ids, status, error);
        };
        co_await blocking(std::move(release));
      }
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      warn("failed to commit consumed queue items", e.what());
    }
  }

  try {
    // 2. A turn that did not end normally holds the queue back.
    if (is_stop_status(status)) {
      auto pending = [queue, session_id] {
        try {
          return queue->has_pending(session_id);
        } catch (const std::exception&) {
          return false;
        }
      };
      if (co_await blocking(std::move(pending))) {
        const std::string reason = status == "failed" ? "turn_failed" : "turn_stopped";
        auto freeze = [queue, project_id, session_id, reason] { return queue->freeze(project_id, session_id, reason); };
        co_await blocking(std::move(freeze));
      }
    }

    // 3. The queue's state after this turn.
    std::optional<SessionQueueState> snapshot;
    try {
      auto read = [queue, project_id, session_id] { return queue->get_queue(project_id, session_id); };
      snapshot = co_await blocking(std::move(read));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      co_return;
    }
    announce(*snapshot);
    if (snapshot->frozen || status == "paused_for_user_ask") co_return;
    const auto pending = std::count_if(snapshot->items.begin(), snapshot->items.end(),
                                       [](const ChatQueueItem& i) { return i.status == kQueueStatusPending; });
    const bool chains = snapshot->consumptionMode == kQueueModeContinuous || snapshot->consumptionMode == kQueueModeMerge;
    if (pending == 0 || is_stop_status(status) || status == "cancelled" || (!queue_item_ids.empty() && !chains)) {
      co_return;
    }

    // 4. Launch the next input.
    std::optional<ExecutionContext> context = co_await lookup_execution_context(project_id, session_id);
    if (!context) throw Error("[CONFLICT] no execution context available to launch queued turn");
    context->session_id = session_id;
    const std::string request_id = "qreq-" + short_hex(16);
    auto reserve = [queue, project_id, session_id, request_id] {
      return queue->reserve_next(project_id, session_id, request_id);
    };
    std::optional<session::QueueReservation> reservation = co_await blocking(std::move(reserve));
    if (!reservation) co_return;
    announce(reservation->snapshot);
    std::optional<std::string> launch_error;
    try {
      co_await launch_queued_items(*context, reservation->items);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      launch_error = e.what();
    }
    if (launch_error) {
      std::vector<std::string> ids;
      for (const auto& item : reservation->items) ids.push_back(item.queueItemId);
      auto fail = [queue, project_id, session_id, ids, launch_error] {
        queue->record_launch_failure(project_id, session_id, ids, std::string(kHoldReasonLaunchFailed), launch_error);
        return queue->freeze(project_id, session_id, "turn_failed");
      };
      announce(co_await blocking(std::move(fail)));
      throw Error(*launch_error);
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    warn("failed to launch next queued turn", e.what());
  }
}

}  // namespace vq::chat
