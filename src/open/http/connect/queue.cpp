// Connect methods for the session queue: the session queue's state and changes, the release of
// reserved items, and the resumption that may launch the next queued turn. Every change is
// announced as "queue_updated" on the event bus.
#include "biz/chat/chat_runtime.hpp"
#include "biz/provider/model_catalog_service.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/fs/layout.hpp"
#include "infra/session_queue/chat_queue_file_store.hpp"
#include "infra/session_queue/file_bucket_queue_store.hpp"
#include "infra/session_queue/session_queue.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/server/middleware.hpp"

#include <algorithm>
#include <functional>

namespace vq::http::connect_methods {
namespace {

using nlohmann::json;
using session::SessionQueueRepository;

// The queue methods answered by one blocking body.
enum class QueueRow { state, enqueue, cancel, edit, reorder, set_mode, reserve, release };

constexpr std::string_view kNoQueueStore = "[UNSUPPORTED] session queue store not configured";

// The chat runtime's own queue store, else the process-wide default.
std::shared_ptr<SessionQueueRepository> queue_store(const AppState& state) {
  if (state.chat)
    if (auto own = state.chat->session_queue_store()) return own;
  return state.queue;
}

json queue_state_json(const SessionQueueState& s) {
  return json{{"sessionId", s.sessionId},
              {"projectId", s.projectId},
              {"items", serialize_chat_queue_items(s.items)},
              {"mode", s.consumptionMode},
              {"consumptionMode", s.consumptionMode},
              {"frozen", s.frozen},
              {"frozenReason", s.frozenReason ? json(*s.frozenReason) : json(nullptr)},
              {"nextPosition", s.nextPosition}};
}

SessionQueueState empty_queue_state(const std::string& project_id, const std::string& session_id) {
  SessionQueueState s;
  s.sessionId = session_id;
  s.projectId = project_id;
  s.consumptionMode = std::string(kQueueModeOneByOne);
  return s;
}

void publish_queue_updated(const AppState& state, const SessionQueueState& snapshot) {
  if (state.events) state.events->publish(build_queue_updated_event(snapshot));
}

// The string elements of the value of the first of `names` present: that key decides, so a value
// that is no array (null included) gives an empty list rather than a later key's.
std::vector<std::string> string_array(const json& request, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  if (!request.is_object()) return out;
  for (const char* name : names) {
    auto it = request.find(name);
    if (it == request.end()) continue;
    if (it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    break;
  }
  return out;
}

std::optional<bool> bool_member(const json& request, const char* name) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(name);
  if (it == request.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A target checked against the configured provider instances.
std::optional<ModelSelection> checked_model_target(const json& request, const AppState& state) {
  auto target = read_model_target(request);
  if (target) check_target_wire_protocol(*target, state.provider_settings.get());
  return target;
}

// A store failure answers 500 "internal" whatever its code, but bad input (an unknown mode, say)
// answers 400 on these methods as on every other, so the client learns it must change the request.
Response internal_failure(std::string_view message) {
  if (message.starts_with("[INVALID_ARGUMENT]")) return connect_error_response(400, "invalid_argument", message);
  return connect_error_response(500, "internal", message);
}

Response enqueue_body(const json& request, const AppState& state, SessionQueueRepository& store) {
  session::QueueEnqueueRequest q;
  try {
    q.model_target = checked_model_target(request, state);
  } catch (const Error& e) {
    return connect_error_from(e);
  }
  q.project_id = project_id_of(request).value_or("");
  q.session_id = session_id_of(request);
  q.content = first_string_field(request, {"content"}).value_or("");
  // Every id is kept as sent; only an id that can name an attachment makes blank content
  // acceptable. The attachments are looked up, and checked, when the item becomes a turn.
  q.attachment_ids = string_array(request, {"attachmentIds"});
  if (trim(q.content).empty() && std::none_of(q.attachment_ids.begin(), q.attachment_ids.end(), layout::is_attachment_id))
    return connect_error_response(400, "invalid_argument", "content or attachment is required");
  if (request.contains("fileReferences") && request["fileReferences"].is_array())
    for (const auto& ref : request["fileReferences"]) q.file_references.push_back(ref);
  q.degraded_from_steer = bool_member(request, "degradedFromSteer").value_or(false);
  q.source_steer_id = first_string_field(request, {"sourceSteerId", "source_steer_id"});
  q.source_steer_request_id = first_string_field(request, {"sourceSteerRequestId", "source_steer_request_id"});
  try {
    auto result = store.enqueue(q);
    publish_queue_updated(state, result.snapshot);
    return connect_unary_json_response(serialize_chat_queue_item(result.item));
  } catch (const std::exception& e) {
    return internal_failure(e.what());
  }
}

// The store's release: the named reserved or pending items go back to pending with the reason
// as their hold reason. Items no longer active (consumed, cancelled) are left as they are.
SessionQueueState release_items(SessionQueueRepository& store, const std::string& project_id,
                                const std::string& session_id, const std::vector<std::string>& ids,
                                const std::string& reason) {
  if (ids.empty()) return store.get_queue(project_id, session_id);
  return store.record_launch_failure(project_id, session_id, ids, reason, std::nullopt);
}

// Without a queue database the queue methods keep their buckets in the data directory's
// chat_queues.json; none before start-up installed that file's store.
std::shared_ptr<SessionQueueRepository> bucket_store() {
  auto file = session::chat_queue_document_store();
  if (!file) return nullptr;
  return std::make_shared<session::FileBucketQueueStore>(std::move(file));
}

Response queue_body(QueueRow row, const json& request, const AppState& state) {
  std::shared_ptr<SessionQueueRepository> store = queue_store(state);
  if (!store) store = bucket_store();
  const std::string project_id = project_id_of(request).value_or("");
  const std::string session_id = session_id_of(request);
  // No store at all is a wiring fault: told, not answered as an empty queue.
  if (!store) return connect_error_from_message(kNoQueueStore);
  if (row == QueueRow::state) {
    SessionQueueState s = empty_queue_state(project_id, session_id);
    try {
      s = store->get_queue(project_id, session_id);
    } catch (const std::exception& e) {
      log::warn(kHttpLogTarget, "get_queue_state failed",
                {{"project_id", project_id}, {"session_id", session_id}, {"error", e.what()}});
    }
    return connect_unary_json_response(queue_state_json(s));
  }
  if (row == QueueRow::enqueue) return enqueue_body(request, state, *store);
  const std::string item_id = first_string_field(request, {"queueItemId", "queue_item_id"}).value_or("");
  try {
    SessionQueueState snapshot;
    switch (row) {
      case QueueRow::cancel:
      case QueueRow::edit: {
        // These two answer the changed item; the queue's new state goes out as the event.
        auto changed = row == QueueRow::cancel
                           ? store->cancel_item(project_id, session_id, item_id)
                           : store->edit_item(project_id, session_id, item_id,
                                              first_string_field(request, {"content"}).value_or(""));
        publish_queue_updated(state, changed.snapshot);
        return connect_unary_json_response(serialize_chat_queue_item(changed.item));
      }
      case QueueRow::reorder:
        snapshot = store->reorder(project_id, session_id,
                                  string_array(request, {"orderedIds", "ordered_ids", "queueItemIds"}));
        break;
      case QueueRow::set_mode:
        // A request that names no mode (or none as text) asks for the default one.
        snapshot = store->set_consumption_mode(project_id, session_id,
                                               first_string_field(request, {"mode"}).value_or("one_by_one"));
        break;
      case QueueRow::release:
        snapshot = release_items(*store, project_id, session_id, string_array(request, {"queueItemIds"}),
                                 first_string_field(request, {"reason"}).value_or(""));
        break;
      case QueueRow::reserve: {
        const std::string request_id =
            first_string_field(request, {"reservingRequestId", "reserving_request_id"}).value_or("");
        auto reservation = store->reserve_next(project_id, session_id, request_id);
        if (!reservation) {
          // Nothing reserved: the answer is null, and the queue as it stands is still announced.
          try {
            publish_queue_updated(state, store->get_queue(project_id, session_id));
          } catch (const std::exception&) {
          }
          return connect_unary_json_response(json(nullptr));
        }
        publish_queue_updated(state, reservation->snapshot);
        // Every item the reservation takes for the turn, the head first.
        return connect_unary_json_response(json{{"headItem", serialize_chat_queue_item(reservation->first)},
                                                {"mergedItems", serialize_chat_queue_items(reservation->items)}});
      }
      default: break;
    }
    publish_queue_updated(state, snapshot);
    return connect_unary_json_response(queue_state_json(snapshot));
  } catch (const std::exception& e) {
    return internal_failure(e.what());
  }
}

std::string resolve_queue_project_id(SessionQueueRepository& store, const std::string& session_id,
                                     const std::optional<std::string>& project_id) {
  if (project_id) {
    std::string_view given = trim(*project_id);
    if (!given.empty()) return std::string(given);
  }
  try {
    std::string known = store.get_queue("", session_id).projectId;
    if (!known.empty()) return known;
  } catch (const std::exception&) {
  }
  return "default";
}

// Runs blocking store work; its failure message comes back instead of a value.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string failure;
};

template <class Fn>
rt::Task<Outcome<std::invoke_result_t<Fn&>>> store_call(Fn fn) {
  using T = std::invoke_result_t<Fn&>;
  Outcome<T> out;
  auto job = [fn = std::move(fn)]() mutable -> Outcome<T> {
    Outcome<T> o;
    try {
      o.value.emplace(fn());
    } catch (const std::exception& e) {
      o.failure = e.what();
    }
    return o;
  };
  out = co_await rt::spawn_blocking(std::move(job));
  co_return out;
}

rt::Task<Response> queue_row(QueueRow row, json request, std::shared_ptr<AppState> state) {
  std::function<Response()> body = [row, request = std::move(request), state] {
    return queue_body(row, request, *state);
  };
  co_return co_await run_blocking_dispatch(std::move(body));
}

}  // namespace

rt::Task<Response> get_queue_state(ConnectRequest req) {
  return queue_row(QueueRow::state, std::move(req.request), std::move(req.state));
}
rt::Task<Response> enqueue_queue_item(ConnectRequest req) {
  return queue_row(QueueRow::enqueue, std::move(req.request), std::move(req.state));
}
rt::Task<Response> cancel_queue_item(ConnectRequest req) {
  return queue_row(QueueRow::cancel, std::move(req.request), std::move(req.state));
}
rt::Task<Response> edit_queue_item(ConnectRequest req) {
  return queue_row(QueueRow::edit, std::move(req.request), std::move(req.state));
}
rt::Task<Response> reorder_queue_items(ConnectRequest req) {
  return queue_row(QueueRow::reorder, std::move(req.request), std::move(req.state));
}
rt::Task<Response> set_queue_consumption_mode(ConnectRequest req) {
  return queue_row(QueueRow::set_mode, std::move(req.request), std::move(req.state));
}
rt::Task<Response> reserve_next_queue_item(ConnectRequest req) {
  return queue_row(QueueRow::reserve, std::move(req.request), std::move(req.state));
}
rt::Task<Response> release_queue_items(ConnectRequest req) {
  return queue_row(QueueRow::release, std::move(req.request), std::move(req.state));
}

rt::Task<Response> resume_queue(ConnectRequest req) {
  json request = std::move(req.request);
  std::shared_ptr<AppState> state = std::move(req.state);
  const std::optional<std::string> given_project = project_id_of(request);
  const std::string session_id = session_id_of(request);

  // The model target, checked against the configured provider instances.
  auto check = [request, state] { return checked_model_target(request, *state); };
  auto checked = co_await store_call(std::move(check));
  if (!checked.value) co_return connect_error_from_message(checked.failure);
  const std::optional<ModelSelection> target = *checked.value;

  const auto space_id = first_string_field(request, {"spaceId", "space_id"});
  const auto team_id = first_string_field(request, {"teamId", "team_id"});
  const auto workspace_root = first_string_field(request, {"workspaceRoot", "workspace_root"});
  const bool names_model = target && (target->modelId || target->providerInstanceId);
  std::optional<chat::ExecutionContext> override_context;
  if (names_model || space_id || team_id || workspace_root) {
    chat::ExecutionContext c;
    c.session_id = session_id;
    c.model_target = target;
    c.space_id = space_id;
    c.team_id = team_id;
    c.workspace_root = workspace_root;
    c.shared_asset_root = first_string_field(request, {"sharedAssetRoot", "shared_asset_root"});
    c.extra_system_prompt = first_string_field(request, {"extraSystemPrompt", "extra_system_prompt"});
    override_context = std::move(c);
  }

  std::shared_ptr<SessionQueueRepository> store = queue_store(*state);
  if (!store) co_return connect_error_from_message(kNoQueueStore);

  // Held to the end: two resumptions of one session, or a resumption and the runtime's own
  // continuation, never both launch a turn.
  std::shared_ptr<chat::ChatRuntime> chat = state->chat;
  rt::KeyedMutexes& locks = chat ? chat->session_queue_locks() : chat::default_session_queue_locks();
  auto locking = locks.lock(session_id);
  rt::MutexGuard session_lock = co_await std::move(locking);

  auto resolve = [store, session_id, given_project] {
    return resolve_queue_project_id(*store, session_id, given_project);
  };
  const std::string project_id = co_await rt::spawn_blocking(std::move(resolve));

  auto unfreeze = [store, project_id, session_id] { return store->unfreeze(project_id, session_id); };
  auto unfrozen = co_await store_call(std::move(unfreeze));
  if (!unfrozen.value) co_return connect_error_from_message(unfrozen.failure);
  publish_queue_updated(*state, *unfrozen.value);

  const bool continued_elsewhere = chat && chat->take_session_mark(session_id);
  bool has_pending = false;
  for (const auto& item : unfrozen.value->items)
    if (item.status == kQueueStatusPending) has_pending = true;

  if (!continued_elsewhere && has_pending) {
    std::optional<chat::ExecutionContext> context = override_context;
    if (context) {
      context->project_id = project_id;
      context->session_id = session_id;
    }
    if (!context && chat) context = co_await chat->lookup_execution_context(project_id, session_id);
    if (!context)
      co_return connect_error_from_message("[CONFLICT] no execution context available to launch queued turn");

    const std::string request_id = "qreq-" + short_hex(16);
    auto reserve = [store, project_id, session_id, request_id] {
      return store->reserve_next(project_id, session_id, request_id);
    };
    auto reserved = co_await store_call(std::move(reserve));
    if (!reserved.value) co_return connect_error_from_message(reserved.failure);
    if (*reserved.value) {
      session::QueueReservation reservation = std::move(**reserved.value);
      publish_queue_updated(*state, reservation.snapshot);
      std::string start_failure;
      try {
        if (!chat) throw Error("[UNAVAILABLE] chat runtime is not running");
        auto start = chat->start_queued_turn(*context, reservation.items);
        (void)co_await std::move(start);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        start_failure = e.what();
      }
      if (!start_failure.empty()) {
        std::vector<std::string> ids;
        for (const auto& item : reservation.items) ids.push_back(item.queueItemId);
        auto fail = [store, project_id, session_id, ids, start_failure] {
          try {
            store->record_launch_failure(project_id, session_id, ids, std::string(kHoldReasonLaunchFailed),
                                         start_failure);
          } catch (const std::exception& e) {
            log::warn(kHttpLogTarget, "failed to record the queued turn's launch failure",
                      {{"session_id", session_id}, {"error", e.what()}});
          }
          return store->freeze(project_id, session_id, "turn_failed");
        };
        auto frozen = co_await store_call(std::move(fail));
        if (frozen.value)
          publish_queue_updated(*state, *frozen.value);
        else
          log::warn(kHttpLogTarget, "failed to hold the queue after a failed launch",
                    {{"session_id", session_id}, {"error", frozen.failure}});
        co_return connect_error_from_message(start_failure);
      }
    }
  }

  auto snapshot = [store, project_id, session_id] { return store->get_queue(project_id, session_id); };
  auto state_now = co_await store_call(std::move(snapshot));
  if (!state_now.value) co_return connect_error_from_message(state_now.failure);
  co_return connect_unary_json_response(queue_state_json(*state_now.value));
}

}  // namespace vq::http::connect_methods
