#pragma once
// The tool calls that wait for the user's consent, each with the one-shot channel that
// carries the decision back to the waiting review, and the approval gate's late-bound
// collaborators (its event publisher and settings source).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/strict.hpp"
#include "common/runtime/channel.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_publisher.hpp"

namespace vq {

// A tool call waiting for approval, as the gate records it.
struct PendingApproval {
  std::string approvalId;
  std::string sessionId;
  std::string turnId;
  std::string callId;
  std::string toolName;
  std::string argumentsJson;
  std::string argumentsHash;  // sha256_hex of the arguments unless one was supplied
  std::optional<std::string> reason;
  std::optional<std::string> projectId;
  std::optional<std::string> goalId;
  std::optional<std::string> workItemId;
  std::optional<nlohmann::json> target;
  std::int64_t createdAtUnixMs = 0;
  friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

// The decision carried to the review: true means denied.
using ApprovalDecisionSender = rt::oneshot::Sender<bool>;
using ApprovalDecisionReceiver = rt::oneshot::Receiver<bool>;

struct ApprovalResolution {
  std::string approvalId;
  std::optional<std::string> reason;
  bool resolved = true;
  bool found = false;
  bool denied = false;
  std::optional<bool> waiter_gone;  // none when nothing was found
  friend bool operator==(const ApprovalResolution&, const ApprovalResolution&) = default;
};

class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  // The current settings document, if any.
  virtual std::optional<nlohmann::json> current_settings() = 0;
};

// The approvals that belong to goal items, kept by whoever owns the goals. Both operations
// throw vq::Error with their failure text.
class GoalApprovalStore {
 public:
  virtual ~GoalApprovalStore() = default;
  virtual void register_pending(const PendingApproval& record) = 0;
  // Whether a record changed.
  virtual bool cancel_pending(const std::string& goal_id, const std::string& item_id, const std::string& approval_id,
                              const std::string& reason) = 0;
};

// "goal.approval_updated" (status "pending", "approved", "denied", "expired" or "canceled";
// execution status "resumed" or "not_resumed" as `resumed` says); none without a project id or
// a goal id.
std::optional<DaemonEvent> goal_approval_updated_event(const std::optional<std::string>& project_id,
                                                       const std::optional<std::string>& goal_id,
                                                       const std::string& approval_id, const std::string& status,
                                                       const std::optional<std::string>& item_id,
                                                       bool resumed);

// Hands the decision to the review; gives it back when the review has gone.
std::optional<bool> send_approval_decision(ApprovalDecisionSender sender, bool denied);

// The "tool_executing" announcement for an approved call resuming.
DaemonEvent tool_executing_event(const PendingApproval& record);

class ApprovalRegistry {
 public:
  ApprovalRegistry() = default;
  ApprovalRegistry(const ApprovalRegistry&) = delete;
  ApprovalRegistry& operator=(const ApprovalRegistry&) = delete;

  // Wiring: replaces the publisher or the settings source.
  void set_event_publisher(std::shared_ptr<EventPublisher> publisher);
  void set_settings_source(std::shared_ptr<SettingsSource> source);
  std::shared_ptr<SettingsSource> settings_source() const;
  void set_goal_approval_store(std::shared_ptr<GoalApprovalStore> store);
  std::shared_ptr<GoalApprovalStore> goal_approval_store() const;

  // Publishes through the publisher when one is set; drops the event otherwise.
  void publish_approval_event(DaemonEvent event) const;

  // The gate records a waiting call; the review awaits the returned receiver. A record
  // with the id of one already waiting replaces it (the old review sees no decision).
  ApprovalDecisionReceiver insert(PendingApproval record);
  // The gate withdraws a call itself (its turn was cancelled); true when it was waiting.
  bool remove(std::string_view approval_id);

  // Copies of the waiting records, those of `session_id` only when given (exact match),
  // ordered by creation time and then id.
  std::vector<PendingApproval> list_pending_approvals(std::optional<std::string_view> session_id = std::nullopt) const;

  // Removes the approval and hands the decision to its review. Every approval announces
  // "tool_executing", whether or not its review was still waiting (waiter_gone tells which);
  // a denial announces nothing. An approval of a goal item also announces
  // "goal.approval_updated" with the decision and whether the call resumed.
  ApprovalResolution resolve_pending_approval(std::string_view approval_id, bool denied,
                                              std::optional<std::string> reason);

 private:
  struct Entry {
    PendingApproval record;
    ApprovalDecisionSender sender;
  };
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, Entry> pending_;
  mutable std::shared_mutex publisher_mutex_;
  std::shared_ptr<EventPublisher> publisher_;
  mutable std::shared_mutex settings_mutex_;
  std::shared_ptr<SettingsSource> settings_;
  mutable std::shared_mutex goal_store_mutex_;
  std::shared_ptr<GoalApprovalStore> goal_store_;
};

// The registry given its publisher, for wiring: `with_event_publisher(registry, p)`.
std::shared_ptr<ApprovalRegistry> with_event_publisher(std::shared_ptr<ApprovalRegistry> registry,
                                                       std::shared_ptr<EventPublisher> publisher);

// The list form answered to clients: one object per approval, in the order given, with the
// optional members only when set. Throws when a value cannot be serialised.
nlohmann::json pending_approvals_json(const std::vector<PendingApproval>& approvals);

template <>
struct json::Record<PendingApproval> {
  using T = PendingApproval;
  static constexpr std::string_view name = "PendingApproval";
  static constexpr auto fields = std::tuple{
      json::req("approvalId", &T::approvalId),   json::req("sessionId", &T::sessionId),
      json::req("turnId", &T::turnId),           json::req("callId", &T::callId),
      json::req("toolName", &T::toolName),       json::req("argumentsJson", &T::argumentsJson),
      json::req("argumentsHash", &T::argumentsHash), json::opt("reason", &T::reason),
      json::opt("projectId", &T::projectId),     json::opt("goalId", &T::goalId),
      json::opt("workItemId", &T::workItemId),   json::opt("target", &T::target),
      json::req("createdAtUnixMs", &T::createdAtUnixMs)};
};

}  // namespace vq
