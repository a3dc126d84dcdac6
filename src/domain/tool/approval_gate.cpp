#include "domain/tool/approval_gate.hpp"

#include <nlohmann/json.hpp>

#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/digest.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_ids.hpp"

namespace vq {

namespace {

using njson = nlohmann::json;
constexpr std::string_view kTarget = "velquined::approval";

// Removes the pending approval unless the decision arrived first; a goal item's approval is
// then cancelled in the goal approval store too.
class PendingApprovalGuard {
 public:
  PendingApprovalGuard(std::shared_ptr<ApprovalRegistry> registry, const PendingApproval& record)
      : registry_(std::move(registry)),
        id_(record.approvalId),
        project_id_(record.projectId),
        goal_id_(record.goalId),
        item_id_(record.workItemId) {}
  PendingApprovalGuard(const PendingApprovalGuard&) = delete;
  PendingApprovalGuard& operator=(const PendingApprovalGuard&) = delete;
  ~PendingApprovalGuard() {
    if (armed_ && registry_->remove(id_)) cancel_goal_approval();
  }
  void disarm() { armed_ = false; }

 private:
  void cancel_goal_approval() noexcept {
    if (!goal_id_ || !item_id_) return;
    auto store = registry_->goal_approval_store();
    if (!store) return;
    try {
      if (!store->cancel_pending(*goal_id_, *item_id_, id_, "turn_canceled")) return;
      if (auto event = goal_approval_updated_event(project_id_, goal_id_, id_, "canceled", item_id_, false))
        registry_->publish_approval_event(std::move(*event));
    } catch (const std::exception& e) {
      log::warn(kTarget, "failed to cancel pending goal approval", {{"approval_id", id_}, {"error", e.what()}});
    }
  }

  std::shared_ptr<ApprovalRegistry> registry_;
  std::string id_;
  std::optional<std::string> project_id_, goal_id_, item_id_;
  bool armed_ = true;
};

bool yolo_enabled(const ApprovalRegistry& registry) {
  auto source = registry.settings_source();
  if (!source) return false;
  try {
    auto doc = source->current_settings();
    if (!doc || !doc->is_object()) return false;
    const njson::json_pointer ptr("/toolPolicy/yoloModeEnabled");
    return doc->contains(ptr) && doc->at(ptr).is_boolean() && doc->at(ptr).get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

njson approval_target(const std::string& arguments_json) {
  njson args = vq::json::parse_value_or_discarded(arguments_json);
  if (!args.is_object()) return nullptr;
  njson target = njson::object();
  for (const char* key : {"kind", "browserName", "tabId"})
    if (auto it = args.find(key); it != args.end() && !it->is_null()) target[key] = *it;
  return target.empty() ? njson(nullptr) : target;
}

}  // namespace

bool is_guarded_tool(std::string_view tool_name) {
  // Browser tools only in the spellings the browser alias rule accepts (letter case counts).
  if (canonical_browser_tool_id(trim(tool_name))) return true;
  std::string name = to_lower(trim(tool_name));
  for (std::string_view prefix :
       {"@velquine.core:", "@velquine/core:", "@velquine.core/", "@velquine/core/", "velquine.core/", "velquine.core:"}) {
    if (name.starts_with(prefix)) {
      name.erase(0, prefix.size());
      break;
    }
  }
  if (name.starts_with("shell.") || name.starts_with("shell_")) return true;
  return name == "skill.install" || name == "skill.remove" || name == "skill.uninstall" || name == "skill.delete";
}

rt::Task<ApprovalOutcome> ToolApprovalGate::review(ApprovalRequest request) const {
  std::shared_ptr<ApprovalRegistry> registry = registry_;
  if (is_guarded_tool(request.tool_name) && yolo_enabled(*registry)) {
    log::info(kTarget, "auto-approved tool call via space toolPolicy.yoloModeEnabled",
              {{"tool", request.tool_name},
               {"session_id", request.session_id},
               {"turn_id", request.turn_id},
               {"call_id", request.call_id}});
    co_return ApprovalOutcome::approved;
  }
  PendingApproval record;
  record.approvalId = "appr_" + uuid_v4_simple();
  record.sessionId = request.session_id;
  record.turnId = request.turn_id;
  record.callId = request.call_id;
  record.toolName = request.tool_name;
  record.argumentsJson = request.arguments_json;
  record.argumentsHash = request.result_text && !trim(*request.result_text).empty()
                             ? *request.result_text
                             : sha256_hex(request.arguments_json);
  record.reason = request.reason;
  record.projectId = request.project_id;
  record.goalId = request.goal_id;
  record.workItemId = request.item_id;
  // The daemon's own target wins: arguments the model wrote cannot name what the user approves.
  const njson target = request.target ? *request.target : approval_target(request.arguments_json);
  if (!target.is_null()) record.target = target;
  record.createdAtUnixMs = unix_ms();

  // A goal item's approval is registered with the goal store first; its refusal ends the
  // review before anything waits or is announced.
  if (record.goalId && record.workItemId)
    if (auto store = registry->goal_approval_store()) store->register_pending(record);

  ApprovalDecisionReceiver decision = registry->insert(record);
  PendingApprovalGuard guard(registry, record);

  njson payload = {{"eventType", "turn_suspended_for_approval"},
                  {"sessionId", record.sessionId},
                  {"turnId", record.turnId},
                  {"threadId", record.sessionId},
                  {"runId", record.turnId},
                  {"callId", record.callId},
                  {"toolCallId", record.callId},
                  {"toolName", record.toolName},
                  {"argumentsJson", record.argumentsJson},
                  {"toolResult", record.argumentsHash},
                  {"approvalId", record.approvalId},
                  {"reason", record.reason ? njson(*record.reason) : njson(nullptr)},
                  {"target", target}};
  if (record.projectId) payload["projectId"] = *record.projectId;
  if (record.goalId) payload["goalId"] = *record.goalId;
  if (record.workItemId) payload["itemId"] = *record.workItemId;
  registry->publish_approval_event(new_daemon_event("turn_suspended_for_approval", payload));

  std::optional<bool> denied = co_await decision.recv();
  guard.disarm();
  // A decision of "not denied" approves; a withdrawn approval (no value) rejects.
  co_return denied && !*denied ? ApprovalOutcome::approved : ApprovalOutcome::rejected;
}

}  // namespace vq
