#include "biz/team/connector_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "biz/tool/tool_labels.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/event/merged_receiver.hpp"

namespace vq::team {
namespace {

using nlohmann::json;
constexpr std::string_view kLogTarget = "velquined_biz::team_channel_orchestrator::stream";
constexpr std::string_view kFailureText = "处理失败，请稍后重试";

std::optional<std::string> trimmed_member(const std::optional<json>& payload, const char* key) {
  if (!payload || !payload->is_object()) return std::nullopt;
  const auto it = payload->find(key);
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  std::string t(trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// The first member of `keys` that holds a string (even an empty one).
std::optional<std::string> first_string(const json& payload, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

json connector_json(const TeamConnector& c) {
  json caps = json::array();
  for (auto cap : c.capabilities) {
    caps.push_back(cap == ConnectorCapability::Ingress ? "ingress" : cap == ConnectorCapability::Reply ? "reply" : "tools");
  }
  return json{{"id", c.id},
              {"teamId", c.team_id},
              {"pluginId", c.plugin_id},
              {"identityId", c.identity_id ? json(*c.identity_id) : json()},
              {"name", c.name},
              {"capabilities", caps},
              {"scopeConfig", c.scope_config},
              {"ingressEnabled", c.ingress_enabled},
              {"enabled", c.enabled},
              {"createdAtMs", c.created_at_ms},
              {"updatedAtMs", c.updated_at_ms}};
}

}  // namespace

ReplyTarget build_reply_target(const ConnectorStreamRequest& request) {
  ReplyTarget t;
  t.stream_id = request.stream_id;
  t.chat_id = trimmed_member(request.source_payload, "chatId");
  t.message_id = trimmed_member(request.source_payload, "messageId");
  t.robot_id = trimmed_member(request.source_payload, "robotId");
  if (!t.robot_id && request.robot_id && !trim(*request.robot_id).empty()) t.robot_id = request.robot_id;
  t.thread_id = request.thread_id ? request.thread_id : trimmed_member(request.source_payload, "threadId");
  return t;
}

std::optional<std::string> connector_reply_topic(const TeamConnector& connector,
                                                 const std::vector<extension::ExtensionManifest>& manifests) {
  if (!connector.enabled || !connector.has_capability(ConnectorCapability::Reply)) return std::nullopt;
  if (auto topic = trimmed_member(connector.scope_config, "outboundTopic")) return topic;
  if (connector.plugin_id == "@mossfarl.vu") return "vu.reply";
  if (connector.plugin_id == "@mossfarl.feishu") return "feishu.reply";
  for (const auto& m : manifests) {
    if (!connector.runs_on(m.id)) continue;
    for (const auto& c : m.connectors) {
      if (c.host.stream_sink_event && !trim(*c.host.stream_sink_event).empty()) {
        return std::string(trim(*c.host.stream_sink_event));
      }
    }
  }
  return std::nullopt;
}

json base_frame(std::string_view phase, const ConnectorStreamRequest& request, const ReplyTarget& target,
                std::string_view text) {
  // Members in the order the connectors read them.
  json frame = json::object();
  frame["phase"] = phase;
  frame["streamId"] = target.stream_id;
  frame["teamId"] = request.team_id;
  frame["channelId"] = request.connector_id;
  frame["text"] = text;
  if (target.chat_id) frame["chatId"] = *target.chat_id;
  if (target.message_id) frame["messageId"] = *target.message_id;
  if (target.robot_id) frame["robotId"] = *target.robot_id;
  if (target.thread_id) frame["threadId"] = *target.thread_id;
  return frame;
}

json delta_frame(const ConnectorStreamRequest& request, const ReplyTarget& target, std::string_view kind,
                 std::string_view text) {
  json f = base_frame("delta", request, target, text);
  f["deltaKind"] = kind;
  return f;
}

json tool_start_frame(const ConnectorStreamRequest& request, const ReplyTarget& target, std::string_view tool_call_id,
                      std::string_view label) {
  json f = base_frame("tool_start", request, target, "");
  f["toolCallId"] = tool_call_id;
  f["toolName"] = label;
  f["toolDisplayName"] = label;
  return f;
}

json tool_result_frame(const ConnectorStreamRequest& request, const ReplyTarget& target, std::string_view tool_call_id,
                       std::string_view label, bool is_error) {
  json f = base_frame("tool_result", request, target, "");
  f["toolCallId"] = tool_call_id;
  f["toolName"] = label;
  f["toolDisplayName"] = label;
  f["isError"] = is_error;
  return f;
}

json failure_frame(const ConnectorStreamRequest& request, const ReplyTarget& target) {
  json f = base_frame("error", request, target, kFailureText);
  f["error"] = kFailureText;
  return f;
}

std::optional<RelayItem> map_turn_event(const DaemonEvent& event, const std::string& session_id,
                                        const std::optional<std::string>& turn_id) {
  const json payload = vq::json::parse_value_or_discarded(event.payloadJson);
  if (!payload.is_object()) return std::nullopt;
  const auto session = event.session_id ? event.session_id : first_string(payload, {"sessionId"});
  if (session != session_id) return std::nullopt;
  if (turn_id) {
    const auto turn = event.turn_id ? event.turn_id : first_string(payload, {"turnId"});
    if (turn != turn_id) return std::nullopt;
  }
  const std::string& name = event.eventType;
  if (name == "text_delta") {
    if (auto t = first_string(payload, {"delta", "textDelta"})) return TextDelta{*t};
    return std::nullopt;
  }
  if (name == "thought_delta" || name == "reasoning_delta") {
    if (auto t = first_string(payload, {"delta", "thinkingDelta", "thought"})) return ReasoningDelta{*t};
    return std::nullopt;
  }
  if (name == "tool_started" || name == "tool_completed") {
    const auto tool = first_string(payload, {"toolName", "toolCallName"});
    const auto call = first_string(payload, {"toolCallId"});
    if (!tool || !call) return std::nullopt;
    if (name == "tool_started") {
      return ToolStart{*call, tool::tool_display_name(*tool, first_string(payload, {"toolDisplayName"}))};
    }
    const auto error = first_string(payload, {"error"});
    const bool is_error = payload.value("isError", json()) == json(true) ||
                          payload.value("success", json()) == json(false) ||
                          (error && !trim(*error).empty());
    return ToolResult{*call, tool::tool_display_name(*tool), is_error};
  }
  if (name == "chat_stream_done" || name == "turn_completed") return TurnDone{};
  if (name == "chat_stream_stopped" || name == "chat_stream_error" || name == "turn_failed") {
    return TurnError{first_string(payload, {"error", "message"}).value_or("生成失败")};
  }
  return std::nullopt;
}

namespace {

// A turn's text and reasoning batched into delta frames on the reply topic; a tool step goes out at
// once, after what was batched before it. Both the attached stream and an inbound reply use it.
class DeltaBatch {
 public:
  using Send = std::function<void(const json&)>;
  DeltaBatch(Send send, bool keep_text) : send_(std::move(send)), keep_text_(keep_text) {}

  void flush(const ConnectorStreamRequest& request, const ReplyTarget& target) {
    if (!reasoning_.empty()) {
      send_(delta_frame(request, target, "reasoning", reasoning_));
      reasoning_.clear();
    }
    if (!text_.empty()) {
      if (keep_text_) whole_ += text_;
      send_(delta_frame(request, target, "text", text_));
      text_.clear();
    }
  }

  // Takes a delta; with `with_tools`, a tool step too. False for what it does not take (the turn's end).
  bool take(const RelayItem& item, const ConnectorStreamRequest& request, const ReplyTarget& target,
            bool with_tools = true) {
    if (auto* d = std::get_if<TextDelta>(&item)) {
      if (!reasoning_.empty()) flush(request, target);
      text_ += d->text;
    } else if (auto* r = std::get_if<ReasoningDelta>(&item)) {
      reasoning_ += r->text;
    } else if (!with_tools) {
      return false;
    } else if (auto* s = std::get_if<ToolStart>(&item)) {
      flush(request, target);
      send_(tool_start_frame(request, target, s->tool_call_id, s->label));
    } else if (auto* t = std::get_if<ToolResult>(&item)) {
      flush(request, target);
      send_(tool_result_frame(request, target, t->tool_call_id, t->label, t->is_error));
    } else {
      return false;
    }
    return true;
  }

  // Every text flushed so far (kept only when asked for).
  const std::string& whole() const { return whole_; }

 private:
  Send send_;
  bool keep_text_;
  std::string reasoning_, text_, whole_;
};

// The watched turn's stored status, looked up on a task of its own; none when it cannot be read.
rt::Task<std::optional<std::string>> lagged_turn_status(std::shared_ptr<TeamChannelOrchestrator> orchestrator,
                                                        ConnectorStreamRequest request) {
  if (!orchestrator) co_return std::nullopt;
  auto lookup = [](std::shared_ptr<TeamChannelOrchestrator> orch, std::string session_id,
                   std::optional<std::string> turn_id) -> rt::Task<std::optional<std::string>> {
    try {
      co_return co_await orch->stored_turn_status(std::move(session_id), std::move(turn_id));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kLogTarget, "failed to check turn status after lag", {{"error", e.what()}});
      co_return std::nullopt;
    }
  };
  auto handle = rt::spawn(lookup(std::move(orchestrator), request.session_id, request.turn_id));
  co_return co_await handle.join();
}

}  // namespace

ConnectorStreams::ConnectorStreams(std::shared_ptr<team_db::TeamAutomationRepository> store,
                                   std::shared_ptr<EventBus> bus, std::shared_ptr<EventPublisher> events,
                                   ManifestLister manifests, std::weak_ptr<TeamChannelOrchestrator> orchestrator,
                                   ConnectorStreamTiming timing)
    : orchestrator_(std::move(orchestrator)),
      store_(std::move(store)),
      bus_(std::move(bus)),
      events_(std::move(events)),
      manifests_(std::move(manifests)),
      timing_(timing) {}

void ConnectorStreams::send_frame(const std::string& reply_topic, const json& frame) const {
  if (reply_topic.empty()) return;
  events_->publish(new_daemon_event(reply_topic, frame));
}

rt::Task<void> ConnectorStreams::deliver_final_reply(ConnectorStreamRequest request, std::string reply_text,
                                                     std::string event_type, std::string actor_name,
                                                     std::optional<std::string> agent_id) {
  auto store = store_;
  auto manifests = manifests_;
  const auto target = build_reply_target(request);
  auto job = [store, manifests, request, reply_text, event_type, actor_name, agent_id, target]() -> ConnectorEvent {
    const auto connector = store->get_connector(request.team_id, request.connector_id);
    if (!connector) throw Error("[NOT_FOUND] connector '" + request.connector_id + "' does not exist");
    if (!connector_reply_topic(*connector, manifests ? manifests() : std::vector<extension::ExtensionManifest>{})) {
      throw Error("[FAILED_PRECONDITION] connector reply is disabled");
    }
    ConnectorEvent e;
    e.id = "cev_" + uuid_v4();
    e.connector_id = request.connector_id;
    e.team_id = request.team_id;
    e.direction = ConnectorEventDirection::Outbound;
    e.event_type = event_type;
    e.actor_kind = "agent";
    e.actor_name = actor_name;
    e.summary = reply_text;
    e.payload = json{{"content", reply_text}};
    json meta = json::object();
    if (target.chat_id) meta["chatId"] = *target.chat_id;
    if (target.robot_id) meta["robotId"] = *target.robot_id;
    if (target.thread_id) meta["threadId"] = *target.thread_id;
    if (target.message_id) meta["messageId"] = *target.message_id;
    e.external_meta = meta;
    e.trace_session_id = request.session_id;
    e.trace_turn_id = request.turn_id;
    e.trace_agent_id = agent_id;
    e.created_at_ms = unix_ms();
    store->insert_connector_event(e);
    return e;
  };
  const ConnectorEvent recorded = co_await rt::spawn_blocking(std::move(job));
  events_->publish(new_daemon_event("connector.event", write_connector_event(recorded)));
  send_frame(request.reply_topic, base_frame("finish", request, target, reply_text));
}

rt::Task<void> ConnectorStreams::relay(std::shared_ptr<ConnectorStreams> self, ConnectorStreamRequest request,
                                       std::string registry_key, std::shared_ptr<MergedEventReceiver> subscription) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& rx = *subscription;
  const ReplyTarget target = build_reply_target(request);
  DeltaBatch batch([&](const json& frame) { self->send_frame(request.reply_topic, frame); }, true);
  const auto flush = [&] { batch.flush(request, target); };
  const auto deadline = std::chrono::steady_clock::now() + self->timing_.time_limit;
  auto next_tick = std::chrono::steady_clock::now() + self->timing_.flush_interval;
  bool done = false;
  std::optional<std::string> error;
  while (!done && !error && std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      flush();
      next_tick = now + self->timing_.flush_interval;
      continue;
    }
    auto ready = rx.ready();
    auto tick = rt::sleep(next_tick - now);
    co_await (std::move(ready) || std::move(tick));
    while (auto item = rx.try_recv()) {
      if (auto* lag = std::get_if<MergedEventReceiver::Lagged>(&*item)) {
        log::warn(kLogTarget, "attach_turn_stream event receiver lagged; checking turn status",
                  {{"missed", lag->missed},
                   {"session_id", request.session_id},
                   {"turn_id", request.turn_id.value_or("")}});
        // The missed events may have held the turn's end: its stored status decides.
        const auto status = co_await lagged_turn_status(self->orchestrator_.lock(), request);
        if (status == "completed") {
          done = true;
          break;
        }
        if (status == "failed" || status == "stopped") {
          error = "回合已结束（" + *status + "）";
          break;
        }
        continue;
      }
      if (std::holds_alternative<MergedEventReceiver::Closed>(*item)) {
        error = "事件流已关闭";
        break;
      }
      const auto mapped = map_turn_event(std::get<DaemonEvent>(*item), request.session_id, request.turn_id);
      if (!mapped || batch.take(*mapped, request, target)) continue;
      if (std::holds_alternative<TurnDone>(*mapped)) {
        done = true;
        break;
      } else {
        error = std::get<TurnError>(*mapped).message;
        break;
      }
    }
  }
  if (done) {
    // Deltas travel on the bus's stream channel and may still wait behind the end of the turn,
    // which came on the control channel: take what is already there.
    while (auto item = rx.try_recv()) {
      const auto* event = std::get_if<DaemonEvent>(&*item);
      if (!event) continue;
      const auto mapped = map_turn_event(*event, request.session_id, request.turn_id);
      if (mapped) batch.take(*mapped, request, target, false);
    }
  }
  flush();
  bool answered = false;
  if (done) {
    try {
      co_await self->deliver_final_reply(request, batch.whole(), "connector.reply", "agent", std::nullopt);
      answered = true;
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kLogTarget, "failed to record connector reply",
                {{"error", e.what()}, {"connector_id", request.connector_id}});
    }
  }
  if (!answered) self->send_frame(request.reply_topic, failure_frame(request, target));
  std::lock_guard lock(self->mu_);
  self->attached_.erase(registry_key);
}

rt::Task<json> ConnectorStreams::attach(AttachStreamRequest request) {
  const std::string team_id(trim(request.team_id));
  const std::string connector_id(trim(request.connector_id));
  const std::string session_id(trim(request.session_id));
  std::optional<std::string> turn_id;
  if (request.turn_id && !trim(*request.turn_id).empty()) turn_id = std::string(trim(*request.turn_id));
  std::string target_text;
  if (request.target && request.target->is_string()) target_text = std::string(trim(request.target->get<std::string>()));

  auto store = store_;
  auto manifests = manifests_;
  auto lookup = [store, manifests, team_id, connector_id]() {
    auto connector = store->get_connector(team_id, connector_id);
    std::optional<std::string> topic;
    if (connector) topic = connector_reply_topic(*connector, manifests ? manifests() : std::vector<extension::ExtensionManifest>{});
    return std::make_pair(std::move(connector), std::move(topic));
  };
  auto [connector, topic] = co_await rt::spawn_blocking(std::move(lookup));
  if (!connector) throw Error("[NOT_FOUND] connector '" + connector_id + "' does not exist");
  if (!topic) throw Error("[FAILED_PRECONDITION] connector '" + connector_id + "' has no enabled reply stream");
  if (session_id.empty()) throw Error("[FAILED_PRECONDITION] session_id is required to attach turn stream");
  const auto hash = target_text.find('#');
  const std::string chat_id(trim(target_text.substr(0, hash)));
  std::optional<std::string> thread_id;
  if (hash != std::string::npos && !trim(target_text.substr(hash + 1)).empty()) {
    thread_id = std::string(trim(target_text.substr(hash + 1)));
  }
  if (chat_id.empty()) throw Error("[INVALID_ARGUMENT] target (chatId) is required");
  if (auto scoped = trimmed_member(connector->scope_config, "chatId"); scoped && *scoped != chat_id) {
    throw Error("[FAILED_PRECONDITION] target is outside the connector scope");
  }
  json result{{"attached", true},
              {"teamId", team_id},
              {"connectorId", connector_id},
              {"connector", connector_json(*connector)},
              {"target", target_text}};
  const std::string key = team_id + '\x01' + connector_id + '\x01' + target_text;
  {
    std::lock_guard lock(mu_);
    if (!attached_.insert(key).second) {
      result["alreadyAttached"] = true;
      co_return result;
    }
  }
  ConnectorStreamRequest stream;
  stream.team_id = team_id;
  stream.connector_id = connector_id;
  stream.session_id = session_id;
  stream.turn_id = turn_id;
  stream.reply_topic = *topic;
  stream.source_payload = json{{"chatId", chat_id}};
  if (thread_id) (*stream.source_payload)["threadId"] = *thread_id;
  stream.stream_id = "attach_" + uuid_v4();
  // Subscribed before anything is announced, so no event of the turn falls between.
  auto subscription = std::make_shared<MergedEventReceiver>(bus_->subscribe());
  send_frame(stream.reply_topic, base_frame("start", stream, build_reply_target(stream), ""));
  rt::spawn(relay(shared_from_this(), std::move(stream), key, std::move(subscription)));
  co_return result;
}

namespace {

// The relay's request for an inbound turn's reply binding.
ConnectorStreamRequest inbound_stream_request(const AutomationTurnRequest& request) {
  ConnectorStreamRequest stream;
  stream.team_id = request.team_id;
  stream.connector_id = request.reply->connector_id;
  stream.session_id = request.session_id;
  stream.reply_topic = request.reply->reply_topic;
  stream.source_payload = request.reply->reply_target;
  stream.stream_id = "reply_" + uuid_v4();
  return stream;
}

}  // namespace

// The frames of one inbound turn: the relay's batching, driven by the turn's completion observer.
class ConnectorStreams::ChatReplyStream final : public InboundReplyStream {
 public:
  ChatReplyStream(std::shared_ptr<ConnectorStreams> streams, ConnectorStreamRequest request,
                  MergedEventReceiver subscription)
      : streams_(std::move(streams)),
        request_(std::move(request)),
        target_(build_reply_target(request_)),
        rx_(std::move(subscription)),
        next_flush_(std::chrono::steady_clock::now() + streams_->timing_.flush_interval),
        batch_([this](const json& frame) { streams_->send_frame(request_.reply_topic, frame); }, false) {}

  rt::Task<bool> relay(std::string turn_id, std::chrono::milliseconds step, std::shared_ptr<rt::Notify> woken) override {
    using namespace boost::asio::experimental::awaitable_operators;
    request_.turn_id = turn_id;
    const auto until = std::chrono::steady_clock::now() + step;
    while (true) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_flush_) {
        flush();
        next_flush_ = now + streams_->timing_.flush_interval;
      }
      if (now >= until) co_return false;
      const auto wait = std::min(until, next_flush_) - now;
      if (closed_) {
        if (co_await rt::timeout(wait, woken->notified())) co_return true;
        continue;
      }
      auto ready = rx_.ready();
      auto told = woken->notified();
      auto tick = rt::sleep(wait);
      const auto first = co_await (std::move(ready) || std::move(told) || std::move(tick));
      if (first.index() == 1) co_return true;
      if (take_ready()) co_return true;
    }
  }

  // What already waits (deltas travel on their own channel and may trail the turn's end), then
  // the batched text.
  void drain(std::string turn_id) {
    request_.turn_id = std::move(turn_id);
    take_ready();
    flush();
  }
  const ConnectorStreamRequest& request() const { return request_; }
  const ReplyTarget& target() const { return target_; }

 private:
  // Relays every event waiting now; true when one may have ended the turn or some were missed.
  bool take_ready() {
    bool may_end = false;
    while (auto item = rx_.try_recv()) {
      if (auto* lag = std::get_if<MergedEventReceiver::Lagged>(&*item)) {
        log::warn(kLogTarget, "main completion observer event receiver lagged; checking turn status",
                  {{"session_id", request_.session_id},
                   {"turn_id", request_.turn_id.value_or("")},
                   {"missed", lag->missed}});
        may_end = true;
        continue;
      }
      if (std::holds_alternative<MergedEventReceiver::Closed>(*item)) {
        closed_ = true;  // the stored status still tells the end
        break;
      }
      const auto mapped = map_turn_event(std::get<DaemonEvent>(*item), request_.session_id, request_.turn_id);
      if (mapped && !batch_.take(*mapped, request_, target_)) may_end = true;  // done or failed: the stored status decides
    }
    return may_end;
  }

  void flush() { batch_.flush(request_, target_); }

  std::shared_ptr<ConnectorStreams> streams_;
  ConnectorStreamRequest request_;
  ReplyTarget target_;
  MergedEventReceiver rx_;
  std::chrono::steady_clock::time_point next_flush_;
  DeltaBatch batch_;
  bool closed_ = false;
};

std::shared_ptr<InboundReplyStream> ConnectorStreams::open_reply_stream(const AutomationTurnRequest& request) {
  if (!request.reply || !bus_) return nullptr;
  return std::make_shared<ChatReplyStream>(shared_from_this(), inbound_stream_request(request), bus_->subscribe());
}

rt::Task<void> ConnectorStreams::send_final_reply(AutomationTurnRequest request, std::string turn_id,
                                                  TurnOutcome outcome, std::shared_ptr<InboundReplyStream> opened) {
  if (!request.reply) co_return;
  auto* chat = dynamic_cast<ChatReplyStream*>(opened.get());
  ConnectorStreamRequest stream = chat ? chat->request() : inbound_stream_request(request);
  stream.turn_id = turn_id;
  if (chat) chat->drain(turn_id);
  const ReplyTarget target = build_reply_target(stream);
  if (outcome.status == "completed") {
    try {
      std::optional<std::string> reply;
      if (auto orchestrator = orchestrator_.lock()) reply = co_await orchestrator->turn_reply_summary(stream.session_id, turn_id);
      co_await deliver_final_reply(stream, reply.value_or(""), "connector.reply", "agent", request.agent_id);
      co_return;
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kLogTarget, "failed to record connector reply",
                {{"error", e.what()}, {"connector_id", stream.connector_id}});
    }
  }
  send_frame(stream.reply_topic, failure_frame(stream, target));
}

}  // namespace vq::team
