#include "open/http/stream/connect_stream.hpp"

#include "biz/chat/chat_runtime.hpp"
#include "common/error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/session/model_selection.hpp"
#include "domain/settings/settings_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/service_calls.hpp"
#include "open/http/stream/stream.hpp"

#include <nlohmann/json.hpp>

#include <variant>

namespace vq::http {
namespace {

// A frame that cannot be written goes out with an empty payload.
std::string message_frame(const nlohmann::json& frame) { return encode_connect_message(kConnectMessageFlag, frame); }

bool ends_chat_stream(std::string_view event_type) {
  return event_type == "turn_completed" || event_type == "turn_failed";
}

// Whether the chat stream of (session, turn) forwards the event.
bool belongs_to_chat_stream(const DaemonEvent& event, const std::string& session_id, const std::string& turn_id) {
  if (event.eventType.starts_with("chat_stream_")) return false;
  if (!event.session_id || *event.session_id != session_id) return false;
  return !event.turn_id || *event.turn_id == turn_id;
}

// The chat stream's frame of an event: numbered by the event's sequence number, or by a new
// one when it has none.
nlohmann::json chat_event_frame(const DaemonEvent& event) {
  nlohmann::json frame = agui_frame(event);
  if (!frame.is_object()) return frame;
  std::optional<std::int64_t> n = event.seq;
  auto number = [&] {
    if (!n) n = next_event_seq();
    return *n;
  };
  if (!frame.contains("ordinal")) frame["ordinal"] = number();
  if (!frame.contains("seq")) frame["seq"] = number();
  return frame;
}

constexpr std::string_view kChatRuntimeDown = "[UNAVAILABLE] chat runtime is not running";

// The attachments' descriptors, or the reply that ends the call.
using ResolvedAttachments = std::variant<std::vector<chat::FileDescriptor>, Response>;

rt::Task<ResolvedAttachments> resolve_attachments_blocking(std::shared_ptr<chat::AttachmentStore> store,
                                                           std::vector<StreamAttachment> attachments) {
  using Outcome = std::variant<std::vector<chat::FileDescriptor>, std::string>;
  auto job = [store = std::move(store), attachments = std::move(attachments)]() mutable -> Outcome {
    try {
      return resolve_stream_attachments(std::move(store), std::move(attachments));
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  std::string task_failure;
  try {
    Outcome outcome = co_await rt::spawn_blocking(std::move(job));
    if (auto* message = std::get_if<std::string>(&outcome)) co_return connect_error_from_message(*message);
    co_return std::get<std::vector<chat::FileDescriptor>>(std::move(outcome));
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  co_return connect_error_response(500, "internal", "blocking task failed: " + task_failure);
}

}  // namespace

std::optional<std::uint64_t> event_stream_frame_limit(const nlohmann::json& request) {
  if (!request.is_object()) return std::nullopt;
  for (const char* name : {"count", "maxEvents", "max_events"}) {
    auto it = request.find(name);
    if (it == request.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    break;
  }
  auto once = request.find("once");
  if (once != request.end() && once->is_boolean() && once->get<bool>()) return 1;
  return std::nullopt;
}

Response start_connect_event_stream(const ConnectRequest& req) {
  const std::optional<std::uint64_t> limit = event_stream_frame_limit(req.request);
  auto admitted = admit_streamed_answer();
  if (!admitted) return refused_streamed_answer(true);
  std::shared_ptr<MergedEventReceiver> events;
  if (req.state && req.state->events) events = std::make_shared<MergedEventReceiver>(req.state->events->subscribe());
  rt::spawn(holding_share(std::move(admitted->share),
                          connect_stream_events(limit, std::move(events), std::move(admitted->tx))));
  return connect_stream_response(std::move(admitted->rx));
}

std::string connect_event_frame_text(const DaemonEvent& event) { return message_frame(agui_frame(event)); }

rt::Task<void> connect_stream_events(std::optional<std::uint64_t> limit, std::shared_ptr<MergedEventReceiver> events,
                                     rt::mpsc::Sender<SharedText> frames) {
  if (!co_await queue_chunk(frames, connect_event_frame_text(connected_event()))) co_return;
  std::uint64_t sent = 1;
  while (events && !(limit && sent >= *limit)) {
    // Written once for every client of the event, and counted once against the budget.
    EventFrame next = co_await recv_event_frame(events, frames, EventFrameKind::connect, &connect_event_frame_text);
    auto* frame = std::get_if<std::shared_ptr<const std::string>>(&next);
    if (!frame) {
      // Every envelope is this client's: what it lost ends its answer as a failure.
      if (auto* lost = std::get_if<MergedEventReceiver::Lagged>(&next)) end_streamed_answer_for_loss(frames, lost->missed);
      co_return;  // the bus closed or the client went away
    }
    if (!co_await queue_chunk(frames, SharedText(std::move(*frame)))) co_return;
    ++sent;
  }
  co_await queue_chunk(frames, connect_end_frame());
}

std::vector<chat::FileDescriptor> resolve_stream_attachments(std::shared_ptr<chat::AttachmentStore> store,
                                                             std::vector<StreamAttachment> attachments) {
  chat::MissingAttachmentStore missing;
  chat::AttachmentStore& source = store ? *store : missing;
  std::vector<chat::FileDescriptor> files;
  files.reserve(attachments.size());
  for (auto& a : attachments) {
    chat::LoadedAttachment stored = source.read_stored_attachment(a.id);
    files.push_back(chat::make_file_descriptor_default_mime(a.id, std::move(stored), a.name, a.mime_type));
  }
  return files;
}

nlohmann::json chat_stream_start_frame(const std::string& turn_id, const std::string& session_id) {
  const std::int64_t n = next_event_seq();
  const nlohmann::json payload = {
      {"runId", turn_id}, {"sessionId", session_id}, {"stepIndex", 0}, {"threadId", session_id}, {"turnId", turn_id}};
  return {{"type", "RUN_STARTED"},
          {"eventType", "start"},
          {"turnId", turn_id},
          {"runId", turn_id},
          {"sessionId", session_id},
          {"threadId", session_id},
          {"stepIndex", 0},
          {"ordinal", n},
          {"seq", n},
          {"payloadJson", compact_json_text(payload)},
          {"timestampUnixMs", unix_ms()}};
}

rt::Task<void> connect_stream_chat(std::string turn_id, std::string session_id,
                                   std::shared_ptr<MergedEventReceiver> events, rt::mpsc::Sender<SharedText> frames) {
  if (!co_await queue_chunk(frames, message_frame(chat_stream_start_frame(turn_id, session_id)))) co_return;
  if (!events) co_return;  // no bus: nothing of the turn can come
  for (;;) {
    MergedEvent next = co_await recv_merged_event(events, frames);
    auto* event = std::get_if<DaemonEvent>(&next);
    if (!event) {
      // The subscription holds this session's events alone: whatever it lost was the client's.
      if (auto* lost = std::get_if<MergedEventReceiver::Lagged>(&next)) end_streamed_answer_for_loss(frames, lost->missed);
      co_return;  // the bus closed or the client went away
    }
    if (!belongs_to_chat_stream(*event, session_id, turn_id)) continue;
    if (ends_chat_stream(event->eventType)) {
      std::optional<std::vector<DaemonEvent>> waiting = take_waiting_stream_events(*events);
      if (!waiting) {
        end_streamed_answer_for_loss(frames, 0);
        co_return;
      }
      for (DaemonEvent& late : *waiting) {
        if (!belongs_to_chat_stream(late, session_id, turn_id)) continue;
        if (!co_await queue_chunk(frames, message_frame(chat_event_frame(late)))) co_return;
      }
      if (!co_await queue_chunk(frames, message_frame(chat_event_frame(*event)))) co_return;
      break;
    }
    if (!co_await queue_chunk(frames, message_frame(chat_event_frame(*event)))) co_return;
  }
  co_await queue_chunk(frames, connect_end_frame());
}

rt::Task<Response> start_connect_chat_stream(ConnectRequest req) {
  const nlohmann::json& request = req.request;
  const std::string session_id = first_string_field(request, {"sessionId", "session_id"}).value_or("");
  ChatStreamContent content = read_chat_stream_content(request);

  ModelSelection target;
  try {
    target = parse_model_target_ref(request);
    auto check = [providers = req.state->provider_settings, target] {
      check_target_wire_protocol(target, providers.get());
    };
    co_await rt::spawn_blocking(std::move(check));
  } catch (const Error& e) {
    co_return connect_error_from(e);
  }

  if (session_id.empty() || (trim(content.prompt).empty() && content.attachments.empty()))
    co_return connect_error_response(400, "invalid_argument", "sessionId and content are required");
  // Its share of the budget before the turn starts: a refused stream has done nothing.
  auto admitted = admit_streamed_answer();
  if (!admitted) co_return refused_streamed_answer(true);

  auto resolve = resolve_attachments_blocking(req.state->attachments, std::move(content.attachments));
  ResolvedAttachments resolved = co_await std::move(resolve);
  if (auto* reply = std::get_if<Response>(&resolved)) co_return std::move(*reply);

  // Subscribed before the turn starts, so that the stream sees every event the start publishes;
  // to this session's alone, so that no other session's events can push one of them out.
  std::shared_ptr<MergedEventReceiver> events;
  if (req.state->events) events = std::make_shared<MergedEventReceiver>(req.state->events->subscribe_session(session_id));

  chat::ChatStartRequest start;
  start.session_id = session_id;
  start.prompt = std::move(content.prompt);
  start.parts = std::move(content.parts);
  start.files = std::get<std::vector<chat::FileDescriptor>>(std::move(resolved));
  start.queue_item_ids = read_queue_item_ids(request);
  start.model = target_model_key(target);
  start.provider_instance = target_provider_instance(target);
  start.wire_protocol = target.wireProtocol;
  start.space_id = first_string_field(request, {"spaceId"});

  std::string turn_id;
  std::optional<std::string> failure;
  try {
    auto chat = req.state->chat;
    if (!chat) throw Error(std::string(kChatRuntimeDown));
    auto started = chat->chat_start(std::move(start));
    turn_id = co_await std::move(started);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return connect_error_from_message(*failure);

  rt::spawn(holding_share(std::move(admitted->share),
                          connect_stream_chat(std::move(turn_id), session_id, std::move(events), std::move(admitted->tx))));
  co_return connect_stream_response(std::move(admitted->rx));
}

}  // namespace vq::http
