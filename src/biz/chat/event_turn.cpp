// Turns for events of the team orchestrator, and the finalisation of a draft that an ended or
// cut-off turn left behind.
#include <nlohmann/json.hpp>

#include "biz/chat/turn_input.hpp"
#include "biz/chat/turn_message.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/unicode.hpp"
#include "domain/session/draft_message.hpp"

namespace vq::chat {

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "velquined::chat";
constexpr std::string_view kBusy = "[CONFLICT] session is busy; event turn remains queued";

}  // namespace

rt::Task<void> TurnRuntime::finalize_interrupted_draft(std::string session_id) {
  if (!drafts_) co_return;
  std::optional<SessionDraft> draft = drafts_->get(session_id);
  if (!draft) co_return;
  // A turn that is still ending settles its own draft; finalising it here would store its
  // answer twice.
  if (worker_running(draft->turnId)) co_return;
  const std::string text = draft_text(*draft);
  if (draft->parts.empty() && text.empty()) co_return;
  try {
    auto active = co_await sessions_->list_active_messages(session_id);
    if (!drafts_->interrupted_message(session_id, active)) co_return;
    const std::string thought = draft_thought(*draft);
    std::vector<json> parts = build_ordered_parts(draft, {}, std::nullopt, std::nullopt, thought, text);
    for (auto& part : parts) {
      if (part.is_object() && part.value("status", "") == "running") part["status"] = "canceled";
    }
    session::StoredSessionMessage message;
    message.id = "msg-" + short_hex(16);
    message.session_id = session_id;
    message.turn_id = draft->turnId;
    message.role = "assistant";
    message.content = text;
    message.created_at_unix_ms = std::max(draft->updatedAtUnixMs, draft->startedAtUnixMs);
    if (draft->modelReplayMessages) {
      for (const auto& m : *draft->modelReplayMessages) message.model_replay_messages.push_back(vq::json::to_value(m));
    }
    message.metadata_json = json{{"interrupted", true}, {"thought", thought}, {"orderedParts", parts}}.dump();
    co_await sessions_->append_message(std::move(message));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "failed to finalise interrupted draft", {{"session_id", session_id}, {"error", e.what()}});
    co_return;  // the draft stays for the next try
  }
  if (!draft->turnId.empty()) drafts_->discard(session_id, draft->turnId);
}

rt::Task<std::string> TurnRuntime::start_event_turn(EventTurnRequest request) {
  const std::string session_id = request.session_id;
  if (session_has_active_turn(session_id)) throw Error(std::string(kBusy));
  const auto workspace = validate_directory_argument(request.tool_workspace, "tool workspace");
  std::optional<std::string> shared;
  try {
    shared = validate_directory_argument(request.shared_asset_dir, "shared asset directory");
  } catch (const Error&) {
  }
  const std::string turn_id = "turn-task-" + request.event_id;
  rt::CancellationToken control;
  // Whether it is a team member's turn is decided when the turn is prepared.
  if (!register_active_turn(session_id, turn_id, control, std::nullopt, true)) throw Error(std::string(kBusy));

  bool row_exists = false;
  std::optional<std::string> settled;  // the answer when nothing is to run
  std::optional<std::string> failure;
  try {
    auto turn = co_await sessions_->get_turn(session_id, turn_id);
    if (turn) {
      if (turn->status == "completed") {
        settled = turn_id;
      } else if (turn->status == "failed") {
        failure = "[PERMANENT] event turn " + turn_id + " failed";
      } else {
        auto active = co_await sessions_->list_active_messages(session_id);
        bool stored = false;
        for (const auto& m : active) stored = stored || m.turn_id == turn_id;
        if (stored) {
          co_await finalize_interrupted_draft(session_id);
          settled = turn_id;
        }
        row_exists = true;
      }
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (settled || failure) {
    remove_active_turn(session_id, turn_id);
    if (failure) throw Error(*failure);
    co_return *settled;
  }

  StartTurnRequest start;
  start.session_id = session_id;
  start.content = request.content;
  start.model_id = request.model_id;
  start.provider_instance_id = request.provider_instance_id;
  start.space_id = request.space_id;
  start.team_id = request.team_id;
  start.tool_workspace = workspace;
  start.shared_asset_dir = shared;
  // The remembered protocol applies only to the model the session last ran on.
  if (auto known = co_await lookup_execution_context(std::string(), session_id); known && known->model_target) {
    const auto& t = *known->model_target;
    if (t.modelId && *t.modelId == request.model_id && t.providerInstanceId == request.provider_instance_id) {
      start.wire_protocol = t.wireProtocol;
    }
  }
  start.turn_id = turn_id;
  start.append_user_message = false;
  start.turn_row_exists = row_exists;
  start.take_session_lock = true;
  std::optional<std::string> prepare_failure;
  try {
    co_await prepare_turn(std::move(start));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    prepare_failure = e.what();
  }
  if (prepare_failure) {
    remove_active_turn(session_id, turn_id);
    throw Error(*prepare_failure);
  }
  co_return turn_id;
}

}  // namespace vq::chat
