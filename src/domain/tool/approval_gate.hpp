#pragma once
// The one place where a tool call that needs the user's consent waits for it. A tool asks the
// gate while it executes: the gate approves at once when the space's yolo switch covers the
// tool, otherwise it records a pending approval in the ApprovalRegistry, announces
// "turn_suspended_for_approval" and waits for the decision of the approvals API. Dropping the
// waiting review (the turn was stopped) withdraws the pending approval.
//
//   ApprovalOutcome o = co_await gate->review(request);   // approved or rejected
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/runtime/runtime.hpp"
#include "domain/tool/approval_registry.hpp"

namespace vq {

struct ApprovalRequest {
  std::string session_id;
  std::string turn_id;
  std::string call_id;
  std::string tool_name;
  std::string arguments_json;
  std::optional<std::string> result_text;
  std::optional<std::string> reason;
  std::optional<std::string> project_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> item_id;
  // What the approval is about, set by the daemon where it knows (a team deletion:
  // {"kind":"team","teamId":…}); without one the gate reads it from the call's arguments.
  std::optional<nlohmann::json> target;
};

enum class ApprovalOutcome { approved, rejected };

// True for the tools the yolo switch may approve: browser tools, "shell." and "shell_" tools
// and the skill install/remove family, in any of the core prefixes and letter cases.
bool is_guarded_tool(std::string_view tool_name);

class ToolApprovalGate {
 public:
  explicit ToolApprovalGate(std::shared_ptr<ApprovalRegistry> registry) : registry_(std::move(registry)) {}

  // Awaits the user's decision (no time limit). Cancelling the awaiting task removes the
  // pending approval, so a stopped turn leaves nothing waiting. Throws vq::Error with the goal
  // approval store's text when it refuses to register a goal item's approval.
  rt::Task<ApprovalOutcome> review(ApprovalRequest request) const;

  const std::shared_ptr<ApprovalRegistry>& registry() const noexcept { return registry_; }

 private:
  std::shared_ptr<ApprovalRegistry> registry_;
};

}  // namespace vq
