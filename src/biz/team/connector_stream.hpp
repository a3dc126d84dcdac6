#pragma once
// The connector side of team turns: the frames a channel connector receives under its reply
// topic while a session's turn runs (batched text, tool calls, the final reply or an error),
// and the attach of a connector chat to a session's turn stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/team/orchestrator.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/team/automation.hpp"

namespace vq {
class EventBus;
class MergedEventReceiver;
}

namespace vq::team {

struct ReplyTarget {
  std::string stream_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> message_id;
  std::optional<std::string> robot_id;
  std::optional<std::string> thread_id;
};

// What one relay serves: the session (and turn) it watches and where its frames go.
struct ConnectorStreamRequest {
  std::string team_id;
  std::string connector_id;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string reply_topic;
  std::optional<std::string> robot_id;
  std::optional<std::string> thread_id;
  std::optional<nlohmann::json> source_payload;
  std::string stream_id;
};

ReplyTarget build_reply_target(const ConnectorStreamRequest& request);

// Present only for an enabled connector with the reply capability: the scope's trimmed
// "outboundTopic", else the defaults of the two built-in platforms, else the streamSinkEvent
// its extension's manifest declares.
std::optional<std::string> connector_reply_topic(const TeamConnector& connector,
                                                 const std::vector<extension::ExtensionManifest>& manifests);

// ---- frames ----
nlohmann::json base_frame(std::string_view phase, const ConnectorStreamRequest& request, const ReplyTarget& target,
                          std::string_view text);
nlohmann::json delta_frame(const ConnectorStreamRequest& request, const ReplyTarget& target, std::string_view kind,
                           std::string_view text);
nlohmann::json tool_start_frame(const ConnectorStreamRequest& request, const ReplyTarget& target,
                                std::string_view tool_call_id, std::string_view label);
nlohmann::json tool_result_frame(const ConnectorStreamRequest& request, const ReplyTarget& target,
                                 std::string_view tool_call_id, std::string_view label, bool is_error);
nlohmann::json failure_frame(const ConnectorStreamRequest& request, const ReplyTarget& target);

// ---- what a turn event means to a relay ----
struct TextDelta {
  std::string text;
};
struct ReasoningDelta {
  std::string text;
};
struct ToolStart {
  std::string tool_call_id;
  std::string label;
};
struct ToolResult {
  std::string tool_call_id;
  std::string label;
  bool is_error = false;
};
struct TurnDone {};
struct TurnError {
  std::string message;
};
using RelayItem = std::variant<TextDelta, ReasoningDelta, ToolStart, ToolResult, TurnDone, TurnError>;

// None for events of other sessions or turns, other names, or missing members.
std::optional<RelayItem> map_turn_event(const DaemonEvent& event, const std::string& session_id,
                                        const std::optional<std::string>& turn_id);

struct ConnectorStreamTiming {
  std::chrono::milliseconds flush_interval{300};
  std::chrono::milliseconds time_limit{3'600'000};
};

// The connector side: relays, final replies and attaches. Installed once at start-up.
class ConnectorStreams final : public ConnectorReplyRelay, public std::enable_shared_from_this<ConnectorStreams> {
 public:
  ConnectorStreams(std::shared_ptr<team_db::TeamAutomationRepository> store, std::shared_ptr<EventBus> bus,
                   std::shared_ptr<EventPublisher> events, ManifestLister manifests,
                   std::weak_ptr<TeamChannelOrchestrator> orchestrator = {}, ConnectorStreamTiming timing = {});

  // Publishes one frame as the event named by the reply topic.
  void send_frame(const std::string& reply_topic, const nlohmann::json& frame) const;
  // Records the outbound connector event, publishes "connector.event" and sends "finish".
  rt::Task<void> deliver_final_reply(ConnectorStreamRequest request, std::string reply_text, std::string event_type,
                                     std::string actor_name, std::optional<std::string> agent_id);
  // Binds a connector chat ("chatId" or "chatId#threadId") to a session's turn events.
  rt::Task<nlohmann::json> attach(AttachStreamRequest request) override;

  // ConnectorReplyRelay: inbound turns streamed to their chat while they run, answered when they end.
  std::shared_ptr<InboundReplyStream> open_reply_stream(const AutomationTurnRequest& request) override;
  rt::Task<void> send_final_reply(AutomationTurnRequest request, std::string turn_id, TurnOutcome outcome,
                                  std::shared_ptr<InboundReplyStream> stream) override;

 private:
  class ChatReplyStream;
  static rt::Task<void> relay(std::shared_ptr<ConnectorStreams> self, ConnectorStreamRequest request,
                              std::string registry_key, std::shared_ptr<MergedEventReceiver> subscription);

  std::weak_ptr<TeamChannelOrchestrator> orchestrator_;  // the turns' answers
  std::shared_ptr<team_db::TeamAutomationRepository> store_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<EventPublisher> events_;
  ManifestLister manifests_;
  ConnectorStreamTiming timing_;
  std::mutex mu_;
  std::set<std::string> attached_;
};

}  // namespace vq::team
