// Connect methods for the tool calls waiting for the user's consent.
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/approval_registry.hpp"
#include "domain/tool/vocabulary.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/rpc/rpc_internal.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vq::http::connect_methods {
namespace {

using nlohmann::json;
constexpr std::string_view kLogTarget = "velquined_open::http_adapter";

std::optional<std::string> trimmed_member(const json& r, std::initializer_list<std::string_view> names) {
  auto v = first_string_field(r, names);
  if (!v) return std::nullopt;
  std::string t(trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

json pending_for(const ConnectRequest& req) {
  auto approvals = req.state->approvals;
  if (!approvals) return json::array();
  const auto session = trimmed_member(req.request, {"sessionId", "session_id"});
  try {
    return pending_approvals_json(approvals->list_pending_approvals(session));
  } catch (const std::exception&) {
    return json::array();
  }
}

// true approves, false denies; throws the argument error.
bool read_decision(const json& r) {
  if (r.is_object())
    if (auto it = r.find("approved"); it != r.end() && it->is_boolean()) return it->get<bool>();
  const auto text = first_string_field(r, {"decision"});
  if (!text) fail("INVALID_ARGUMENT", "approved or decision is required");
  const std::string d = ascii_lower(trim(*text));
  for (std::string_view yes : {"approved", "approve", "allow", "allow_once", "approve_always", "always", "once"})
    if (d == yes) return true;
  for (std::string_view no : {"denied", "deny", "reject", "rejected", "cancel"})
    if (d == no) return false;
  fail("INVALID_ARGUMENT", "unsupported approval decision '" + d + "'");
}

struct GateDecision {
  bool resolved = false;
  std::optional<bool> resumed;  // whether an approved call went on
};

// The gate's decision on one waiting call; a missing or no longer waiting approval fails.
GateDecision decide(ApprovalRegistry* registry, const std::string& approval_id, bool approved,
                    std::optional<std::string> reason) {
  if (!registry) throw Error(rpc::unavailable("approval gate"));
  if (approval_id.empty()) fail("NOT_FOUND", "approval id is required");
  const ApprovalResolution r = registry->resolve_pending_approval(approval_id, !approved, std::move(reason));
  if (!r.found) fail("NOT_FOUND", "approval " + approval_id + " is not pending for the requested goal");
  GateDecision out;
  out.resolved = r.resolved;
  // A denied call never runs, so only an approval says whether its call resumed.
  if (approved && r.waiter_gone) out.resumed = !*r.waiter_gone;
  return out;
}

}  // namespace

Task<Response> get_pending_approvals(ConnectRequest req) { co_return connect_unary_json_response(pending_for(req)); }

Task<Response> list_pending_approvals(ConnectRequest req) {
  const json list = pending_for(req);
  co_return connect_unary_json_response({{"items", list}, {"approvals", list}});
}

Task<Response> resolve_approval(ConnectRequest req) {
  const json& r = req.request;
  std::string approval_id = trimmed_member(r, {"approvalId", "approval_id"}).value_or("");
  const auto call_id = trimmed_member(r, {"callId", "call_id"});
  bool approved = false;
  try {
    approved = read_decision(r);
    if (approval_id.empty() && !call_id) fail("INVALID_ARGUMENT", "approvalId or callId is required");
  } catch (const Error& e) {
    co_return connect_error_from(e);
  }
  const auto reason = first_string_field(r, {"reason"});
  auto registry = req.state->approvals;
  if (approval_id.empty() && registry) {
    for (const auto& pending : registry->list_pending_approvals())
      if (pending.callId == *call_id) {
        approval_id = pending.approvalId;
        break;
      }
  }
  json answer = {{"approvalId", approval_id}, {"decision", approved ? "approved" : "denied"}};
  if (reason) answer["reason"] = *reason;
  try {
    const GateDecision d = decide(registry.get(), approval_id, approved, reason);
    answer["success"] = true;
    answer["resolved"] = d.resolved;
    if (d.resumed) answer["executionStatus"] = write_approval_execution_status(*d.resumed);
  } catch (const Error& e) {
    log::warn(kLogTarget, "tool approval decision was rejected", {{"error", std::string(e.what())}});
    answer["success"] = false;
    answer["resolved"] = false;
  }
  co_return connect_unary_json_response(answer);
}

}  // namespace vq::http::connect_methods
