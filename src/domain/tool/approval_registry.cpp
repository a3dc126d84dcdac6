#include "domain/tool/approval_registry.hpp"

#include <algorithm>

#include "common/util/unicode.hpp"
#include "domain/tool/vocabulary.hpp"

namespace vq {

std::optional<bool> send_approval_decision(ApprovalDecisionSender sender, bool denied) {
  if (sender.send(denied)) return std::nullopt;
  return denied;
}

DaemonEvent tool_executing_event(const PendingApproval& r) {
  nlohmann::json payload{{"sessionId", r.sessionId}, {"turnId", r.turnId},       {"threadId", r.sessionId},
                         {"runId", r.turnId},         {"toolCallId", r.callId},   {"callId", r.callId},
                         {"toolName", r.toolName},    {"toolCallName", r.toolName}, {"argumentsJson", r.argumentsJson},
                         {"approvalId", r.approvalId}, {"status", "running"}};
  if (r.projectId) payload["projectId"] = *r.projectId;
  if (r.goalId) payload["goalId"] = *r.goalId;
  if (r.workItemId) payload["itemId"] = *r.workItemId;
  return new_daemon_event("tool_executing", payload);
}

std::optional<DaemonEvent> goal_approval_updated_event(const std::optional<std::string>& project_id,
                                                       const std::optional<std::string>& goal_id,
                                                       const std::string& approval_id, const std::string& status,
                                                       const std::optional<std::string>& item_id,
                                                       bool resumed) {
  if (!project_id || !goal_id) return std::nullopt;
  nlohmann::json payload{{"eventType", "goal.approval_updated"}, {"projectId", *project_id},
                         {"goalId", *goal_id},                   {"approvalId", approval_id},
                         {"status", status},                     {"executionStatus", write_approval_execution_status(resumed)}};
  if (item_id && !trim(*item_id).empty()) payload["itemId"] = *item_id;
  return new_daemon_event("goal.approval_updated", payload);
}

void ApprovalRegistry::set_goal_approval_store(std::shared_ptr<GoalApprovalStore> store) {
  std::shared_ptr<GoalApprovalStore> old;
  std::unique_lock lk(goal_store_mutex_);
  old = std::move(goal_store_);
  goal_store_ = std::move(store);
}

std::shared_ptr<GoalApprovalStore> ApprovalRegistry::goal_approval_store() const {
  std::shared_lock lk(goal_store_mutex_);
  return goal_store_;
}

void ApprovalRegistry::set_event_publisher(std::shared_ptr<EventPublisher> publisher) {
  std::shared_ptr<EventPublisher> old;
  std::unique_lock lk(publisher_mutex_);
  old = std::move(publisher_);
  publisher_ = std::move(publisher);
}

void ApprovalRegistry::set_settings_source(std::shared_ptr<SettingsSource> source) {
  std::shared_ptr<SettingsSource> old;
  std::unique_lock lk(settings_mutex_);
  old = std::move(settings_);
  settings_ = std::move(source);
}

std::shared_ptr<SettingsSource> ApprovalRegistry::settings_source() const {
  std::shared_lock lk(settings_mutex_);
  return settings_;
}

void ApprovalRegistry::publish_approval_event(DaemonEvent event) const {
  // Held while publishing, so replacing the publisher waits for publishes in progress.
  std::shared_lock lk(publisher_mutex_);
  if (publisher_) publisher_->publish(std::move(event));
}

ApprovalDecisionReceiver ApprovalRegistry::insert(PendingApproval record) {
  auto [tx, rx] = rt::oneshot::channel<bool>();
  std::optional<Entry> replaced;  // released after the lock
  std::string id = record.approvalId;
  std::lock_guard lk(pending_mutex_);
  auto it = pending_.find(id);
  if (it != pending_.end()) {
    replaced.emplace(std::move(it->second));
    it->second = Entry{std::move(record), std::move(tx)};
  } else {
    pending_.emplace(std::move(id), Entry{std::move(record), std::move(tx)});
  }
  return std::move(rx);
}

bool ApprovalRegistry::remove(std::string_view approval_id) {
  std::optional<Entry> removed;
  {
    std::lock_guard lk(pending_mutex_);
    auto it = pending_.find(std::string(approval_id));
    if (it == pending_.end()) return false;
    removed.emplace(std::move(it->second));
    pending_.erase(it);
  }
  return true;
}

std::vector<PendingApproval> ApprovalRegistry::list_pending_approvals(std::optional<std::string_view> session_id) const {
  std::vector<PendingApproval> out;
  {
    std::lock_guard lk(pending_mutex_);
    for (const auto& [id, entry] : pending_)
      if (!session_id || entry.record.sessionId == *session_id) out.push_back(entry.record);
  }
  std::stable_sort(out.begin(), out.end(), [](const PendingApproval& a, const PendingApproval& b) {
    if (a.createdAtUnixMs != b.createdAtUnixMs) return a.createdAtUnixMs < b.createdAtUnixMs;
    return a.approvalId < b.approvalId;
  });
  return out;
}

ApprovalResolution ApprovalRegistry::resolve_pending_approval(std::string_view approval_id, bool denied,
                                                              std::optional<std::string> reason) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(pending_mutex_);
    auto it = pending_.find(std::string(approval_id));
    if (it != pending_.end()) {
      entry.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }
  ApprovalResolution res;
  res.reason = std::move(reason);
  res.denied = denied;
  if (!entry) {
    res.approvalId = std::string(approval_id);
    return res;
  }
  res.found = true;
  res.approvalId = entry->record.approvalId;
  const bool gone = send_approval_decision(std::move(entry->sender), denied).has_value();
  res.waiter_gone = gone;
  // Announced on every approval, also when the review has gone: the caller is told by waiter_gone.
  if (!denied) publish_approval_event(tool_executing_event(entry->record));
  const auto& r = entry->record;
  if (auto event = goal_approval_updated_event(r.projectId, r.goalId, r.approvalId, denied ? "denied" : "approved",
                                               r.workItemId, !denied && !gone))
    publish_approval_event(std::move(*event));
  return res;
}

nlohmann::json pending_approvals_json(const std::vector<PendingApproval>& approvals) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : approvals) out.push_back(json::to_value(a));
  return out;
}

std::shared_ptr<ApprovalRegistry> with_event_publisher(std::shared_ptr<ApprovalRegistry> registry,
                                                       std::shared_ptr<EventPublisher> publisher) {
  registry->set_event_publisher(std::move(publisher));
  return registry;
}

}  // namespace vq
