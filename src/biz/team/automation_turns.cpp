// Automation turns: the per-session queue of turns the system starts in a main session, the
// start of each, and the completion observer that follows it to its end and records the outcome.
#include <chrono>

#include "biz/team/orchestrator.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"

namespace vq::team {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "velquined_biz::team_channel_orchestrator";
constexpr std::size_t kConflictRetries = 50;
constexpr std::chrono::milliseconds kSignalStep{250};
constexpr std::size_t kSummaryChars = 400;


// False at once when the session has no queue entry; otherwise true after its wake-up signal or
// a short step.
rt::Task<bool> wait_session_signal(Orch orch, std::string session_id) {
  std::shared_ptr<rt::Notify> wake;
  {
    auto& impl = OrchestratorAccess::impl(*orch);
    std::lock_guard lock(impl.queues_mutex);
    auto it = impl.queues.find(session_id);
    if (it == impl.queues.end()) co_return false;
    wake = it->second.wake;
  }
  co_await rt::timeout(kSignalStep, wake->notified());
  co_return true;
}

std::size_t observer_count(Orch orch, const std::string& session_id) {
  auto& impl = OrchestratorAccess::impl(*orch);
  std::lock_guard lock(impl.observers_mutex);
  auto it = impl.observers.find(session_id);
  return it == impl.observers.end() ? 0 : it->second;
}

// Waits until the session runs no turn and its observers have settled (30 s at most); true
// when the session's queue entry still exists.
rt::Task<bool> wait_session_idle(Orch orch, std::string session_id) {
  const auto& deps = OrchestratorAccess::deps(*orch);
  while (deps.turns->has_active_turn(session_id)) {
    if (!co_await wait_session_signal(orch, session_id)) co_return false;
  }
  const auto deadline = Clock::now() + deps.observer_settle_limit;
  while (observer_count(orch, session_id) != 0) {
    if (Clock::now() >= deadline) {
      log::warn(kTarget, "inbound observers did not settle; continuing queue drain", {{"session_id", session_id}});
      break;
    }
    if (!co_await wait_session_signal(orch, session_id)) co_return false;
  }
  auto& impl = OrchestratorAccess::impl(*orch);
  std::lock_guard lock(impl.queues_mutex);
  co_return impl.queues.contains(session_id);
}

// Records a start that failed: a schedule run is finished "failed" (and returned), a connector
// event keeps the error beside its content.
rt::Task<std::optional<ScheduleRun>> fail_automation_turn(Orch orch, AutomationTurnRequest request, std::string error) {
  if (request.schedule_run) co_return co_await orch->finalize_schedule_run(*request.schedule_run, error, std::nullopt);
  if (!request.connector_event) co_return std::nullopt;
  ConnectorEvent event = *request.connector_event;
  json content = nullptr;
  if (event.payload && event.payload->is_object()) content = event.payload->value("content", json());
  event.payload = json{{"content", content}, {"errorMessage", error}};
  auto store = orch->store();
  auto writing = [store, event] { store->update_connector_event(event); };
  try {
    co_await rt::spawn_blocking(std::move(writing));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "failed to persist connector failure", {{"event_id", event.id}, {"error", e.what()}});
  }
  orch->publish("connector.event", write_connector_event(event));
  co_return std::nullopt;
}

std::shared_ptr<ConnectorReplyRelay> reply_relay(Orch orch) {
  auto& impl = OrchestratorAccess::impl(*orch);
  std::lock_guard lock(impl.relay_mutex);
  return impl.relay;
}

// The non-empty "error" member of a stored metadata text.
std::optional<std::string> metadata_error(const std::optional<std::string>& metadata_json) {
  if (!metadata_json) return std::nullopt;
  const json meta = vq::json::parse_value_or_discarded(*metadata_json);
  if (!meta.is_object()) return std::nullopt;
  const auto it = meta.find("error");
  if (it == meta.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The error text of an ended turn: its row's, else the one its failed answer was stored with
// (the turn's end writes the status and the answer together).
rt::Task<std::optional<std::string>> ended_turn_error(Orch orch, session::TurnRecord turn) {
  if (auto error = metadata_error(turn.metadata_json)) co_return error;
  const auto& deps = OrchestratorAccess::deps(*orch);
  std::vector<session::StoredSessionMessage> messages;
  try {
    messages = co_await deps.sessions->list_session_messages(turn.session_id);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    co_return std::nullopt;  // the run then records the status
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant" && it->turn_id == turn.id) co_return metadata_error(it->metadata_json);
  }
  co_return std::nullopt;
}

// Follows the turn to its end: the main session's status, the schedule run's result, the
// connector's final reply; then lets the session's queue go on. With a reply stream, the turn's
// events reach the connector's chat while it runs.
rt::Task<void> main_completion_observer(Orch orch, AutomationTurnRequest request, std::string turn_id,
                                        std::shared_ptr<InboundReplyStream> stream) {
  const auto& deps = OrchestratorAccess::deps(*orch);
  const std::string session_id = request.session_id;
  const auto deadline = Clock::now() + deps.turn_time_limit;
  auto ended = deps.turns->turn_end_notifier(session_id);
  TurnOutcome outcome;
  while (true) {
    try {
      const auto turn = co_await deps.sessions->get_turn(session_id, turn_id);
      if (turn && is_terminal_turn_status(turn->status)) {
        outcome.status = turn->status;
        if (turn->status != "completed") outcome.error = co_await ended_turn_error(orch, *turn);
        break;
      }
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(left, deps.observer_interval));
    if (stream) {
      co_await stream->relay(turn_id, step, ended);
    } else {
      co_await rt::timeout(step, ended->notified());
    }
  }

  try {
    if (auto main = co_await orch->find_team_session(request.team_id, session_id)) {
      co_await orch->set_team_session_status(*main, outcome.status == "completed" ? "idle" : "failed");
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
  if (request.schedule_run) {
    if (outcome.status == "completed") {
      auto summary = co_await settled_reply_summary(orch, session_id, turn_id);
      co_await orch->finalize_schedule_run(*request.schedule_run, std::nullopt, std::move(summary));
    } else {
      const std::string error = outcome.error ? *outcome.error : outcome.status ? *outcome.status : "turn timed out";
      co_await orch->finalize_schedule_run(*request.schedule_run, error, std::nullopt);
    }
  }
  if (request.reply) {
    if (auto relay = reply_relay(orch)) {
      try {
        co_await relay->send_final_reply(request, turn_id, outcome, std::move(stream));
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        log::warn(kTarget, "failed to send connector reply",
                  {{"connector_id", request.reply->connector_id}, {"error", e.what()}});
      }
    }
  }

  auto& impl = OrchestratorAccess::impl(*orch);
  {
    std::lock_guard lock(impl.observers_mutex);
    if (auto it = impl.observers.find(session_id); it != impl.observers.end() && --it->second == 0) {
      impl.observers.erase(it);
    }
  }
  std::lock_guard lock(impl.queues_mutex);
  if (auto it = impl.queues.find(session_id); it != impl.queues.end()) it->second.wake->notify_waiters();
}

// Hands the request to the chat runtime and arms its completion observer; the turn id.
rt::Task<std::string> begin_automation_turn(Orch orch, AutomationTurnRequest request) {
  const auto& deps = OrchestratorAccess::deps(*orch);
  TeamTurnStart start;
  start.session_id = request.session_id;
  start.message = request.message;
  start.attachments = request.attachments;
  start.model = agent_model_preference(deps.data_dir, request.agent_id);
  start.workspace_root = turn_workspace_root(*orch, request.team_id, request.agent_id);
  if (deps.principal_channel_prompt) start.extra_system_prompt = deps.principal_channel_prompt();
  if (request.schedule_run) {
    const auto& id = request.schedule_run->schedule_id;
    start.origin = json{{"originSourceType", "schedule"}, {"originSourceId", id}, {"scheduleId", id}};
  } else if (request.connector_event) {
    const auto& id = request.connector_event->connector_id;
    start.origin = json{{"originSourceType", "connector"}, {"originSourceId", id}, {"connectorId", id}};
  }
  start.team_id = request.team_id;
  // Subscribed before the start: no event of the turn comes before it.
  std::shared_ptr<InboundReplyStream> stream;
  if (request.reply) {
    if (auto relay = reply_relay(orch)) stream = relay->open_reply_stream(request);
  }
  const std::string turn_id = co_await deps.turns->start_turn(std::move(start));

  try {
    if (auto main = co_await orch->find_team_session(request.team_id, request.session_id)) {
      co_await orch->set_team_session_status(*main, "running");
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }

  auto store = orch->store();
  if (request.schedule_run) {
    auto& run = *request.schedule_run;
    run.trace_session_id = request.session_id;
    run.trace_turn_id = turn_id;
    run.trace_agent_id = request.agent_id;
    auto writing = [store, run] { store->update_schedule_run(run); };
    try {
      co_await rt::spawn_blocking(std::move(writing));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kTarget, "failed to persist schedule trace", {{"run_id", run.id}, {"error", e.what()}});
    }
  } else if (request.connector_event) {
    auto& event = *request.connector_event;
    event.trace_session_id = request.session_id;
    event.trace_turn_id = turn_id;
    event.trace_agent_id = request.agent_id;
    auto writing = [store, event] { store->update_connector_event(event); };
    try {
      co_await rt::spawn_blocking(std::move(writing));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kTarget, "failed to persist connector trace", {{"event_id", event.id}, {"error", e.what()}});
    }
    orch->publish("connector.event", write_connector_event(event));
  }

  {
    auto& impl = OrchestratorAccess::impl(*orch);
    std::lock_guard lock(impl.observers_mutex);
    ++impl.observers[request.session_id];
  }
  rt::spawn(main_completion_observer(orch, std::move(request), turn_id, std::move(stream)));
  co_return turn_id;
}

// Puts a request the chat runtime refused as busy back at the front of its session's queue, so
// it keeps its place before later ones; false (the request stays with the caller) when the
// session's queue is gone.
bool requeue_at_front(Orch orch, const std::string& session_id, AutomationTurnRequest&& request) {
  auto& impl = OrchestratorAccess::impl(*orch);
  std::lock_guard lock(impl.queues_mutex);
  auto it = impl.queues.find(session_id);
  if (it == impl.queues.end()) return false;
  it->second.pending.push_front(std::move(request));
  return true;
}

// Starts the session's queued automation turns one after the other; one drain per session.
rt::Task<void> drain_automation_queue(Orch orch, std::string session_id) {
  auto& impl = OrchestratorAccess::impl(*orch);
  std::size_t conflicts = 0;
  while (true) {
    if (!co_await wait_session_idle(orch, session_id)) co_return;
    AutomationTurnRequest request;
    {
      std::lock_guard lock(impl.queues_mutex);
      auto it = impl.queues.find(session_id);
      if (it == impl.queues.end()) co_return;
      if (it->second.pending.empty()) {
        impl.queues.erase(it);
        co_return;
      }
      request = std::move(it->second.pending.front());
      it->second.pending.pop_front();
    }
    std::string error;
    try {
      auto starting = begin_automation_turn(orch, request);
      co_await std::move(starting);
      conflicts = 0;
      continue;
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      error = e.what();
    }
    if (error.find("[CONFLICT]") != std::string::npos && conflicts < kConflictRetries) {
      ++conflicts;
      requeue_at_front(orch, session_id, std::move(request));
      continue;
    }
    conflicts = 0;
    log::warn(kTarget, "queued automation turn failed to start", {{"session_id", session_id}, {"error", error}});
    co_await fail_automation_turn(orch, std::move(request), error);
  }
}

// The start of a request admitted on an idle session, whose slot this call owns: the outcome,
// then the slot handed to the session's drain, which lets the requests queued meanwhile follow
// once the turn has ended (and drops the entry when none is left).
rt::Task<AutomationStart> run_admitted_turn(Orch orch, AutomationTurnRequest request) {
  const std::string session_id = request.session_id;
  AutomationStart out;
  std::string error;
  try {
    auto starting = begin_automation_turn(orch, request);
    out.turn_id = co_await std::move(starting);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    error = e.what();
  }
  if (out.turn_id) {
    if (request.schedule_run) {
      out.run = std::move(request.schedule_run);
      out.run->trace_session_id = session_id;
      out.run->trace_turn_id = out.turn_id;
      out.run->trace_agent_id = request.agent_id;
    }
  } else if (error.find("[CONFLICT]") != std::string::npos) {
    // Someone else's turn took the session between the look and the start: wait behind it.
    out.run = request.schedule_run;
    if (!requeue_at_front(orch, session_id, std::move(request))) out.error = "[NOT_FOUND] session queue was removed";
  } else {
    out.error = error;
  }
  if (out.error) {
    log::warn(kTarget, "automation turn failed to start", {{"session_id", session_id}, {"error", *out.error}});
    out.run = co_await fail_automation_turn(orch, std::move(request), *out.error);
  }
  rt::spawn(drain_automation_queue(orch, session_id));
  co_return out;
}

}  // namespace

rt::Task<AutomationStart> TeamChannelOrchestrator::start_automation_turn(AutomationTurnRequest request) {
  auto self = shared_from_this();
  const std::string session_id = request.session_id;
  // Observers first, then the queue: the two locks are never held together.
  const bool busy = observer_count(self, session_id) != 0 || deps_.turns->has_active_turn(session_id);
  bool owned = false;
  bool start_drain = false;
  AutomationStart queued;
  {
    std::lock_guard lock(impl_->queues_mutex);
    auto it = impl_->queues.find(session_id);
    if (it == impl_->queues.end() && !busy) {
      // Idle: this call owns the session's slot until it hands it to the drain.
      auto& entry = impl_->queues[session_id];
      entry.team_id = request.team_id;
      entry.running = owned = true;
    } else {
      auto& entry = it != impl_->queues.end() ? it->second : impl_->queues[session_id];
      entry.team_id = request.team_id;
      queued.run = request.schedule_run;
      entry.pending.push_back(std::move(request));
      if (!entry.running) entry.running = start_drain = true;
    }
  }
  if (!owned) {
    if (start_drain) rt::spawn(drain_automation_queue(self, session_id));
    co_return queued;
  }
  // Run apart from the caller: a caller that goes away does not leave the slot taken.
  auto handle = rt::spawn(run_admitted_turn(self, std::move(request)));
  co_return co_await handle.join();
}

rt::Task<ScheduleRun> TeamChannelOrchestrator::finalize_schedule_run(ScheduleRun run, std::optional<std::string> error,
                                                                    std::optional<std::string> summary) {
  const std::int64_t now = unix_ms();
  run.finished_at_ms = now;
  run.duration_ms = std::max<std::int64_t>(0, now - run.started_at_ms);
  if (error) {
    run.status = RunStatus::Failed;
    run.error_message = std::move(error);
  } else {
    run.status = RunStatus::Succeeded;
    if (summary) run.summary = std::string(truncate_chars(*summary, kSummaryChars));
  }
  auto store = deps_.store;
  auto writing = [store, run] { store->update_schedule_run(run); };
  try {
    co_await rt::spawn_blocking(std::move(writing));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "failed to finalize schedule run", {{"run_id", run.id}, {"error", e.what()}});
  }
  publish("schedule.run", write_schedule_run(run));
  co_return run;
}

rt::Task<std::optional<std::string>> TeamChannelOrchestrator::turn_reply_summary(std::string session_id,
                                                                                std::string turn_id) {
  const auto messages = co_await deps_.sessions->list_session_messages(session_id);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant" || it->turn_id != turn_id) continue;
    std::string text(trim(it->content));
    if (text.empty()) co_return std::nullopt;
    co_return text;
  }
  co_return std::nullopt;
}

rt::Task<std::optional<std::string>> settled_reply_summary(Orch orch, std::string session_id, std::string turn_id) {
  auto summary = co_await orch->turn_reply_summary(session_id, turn_id);
  if (summary) co_return summary;
  // A turn's status is stored before its answer: give the answer until the turn's end is told.
  const auto& deps = OrchestratorAccess::deps(*orch);
  auto ended = deps.turns->turn_end_notifier(session_id);
  auto waiting = ended->notified();
  co_await rt::timeout(deps.turn_end_poll, std::move(waiting));
  co_return co_await orch->turn_reply_summary(session_id, turn_id);
}

rt::Task<std::optional<std::string>> TeamChannelOrchestrator::stored_turn_status(std::string session_id,
                                                                                  std::optional<std::string> turn_id) {
  if (!turn_id) turn_id = co_await deps_.sessions->latest_turn_id(session_id);
  if (!turn_id) co_return std::nullopt;
  const auto turn = co_await deps_.sessions->get_turn(session_id, *turn_id);
  if (!turn) co_return std::nullopt;
  co_return turn->status;
}

rt::Task<std::string> TeamChannelOrchestrator::wait_turn_end(std::string session_id, std::string turn_id) {
  auto ended = deps_.turns->turn_end_notifier(session_id);
  const auto deadline = Clock::now() + deps_.turn_time_limit;
  while (true) {
    try {
      const auto turn = co_await deps_.sessions->get_turn(session_id, turn_id);
      if (turn && is_terminal_turn_status(turn->status)) co_return turn->status == "completed" ? "completed" : "failed";
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return "failed";
    co_await rt::timeout(std::min<Clock::duration>(left, deps_.turn_end_poll), ended->notified());
  }
}

}  // namespace vq::team
