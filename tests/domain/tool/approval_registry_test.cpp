#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "domain/tool/approval_registry.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

class RecordingPublisher : public EventPublisher {
 public:
  void publish(DaemonEvent event) override {
    std::lock_guard lk(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<DaemonEvent> events;
};

PendingApproval approval(std::string id, std::string session, std::int64_t created) {
  PendingApproval p;
  p.approvalId = std::move(id);
  p.sessionId = std::move(session);
  p.turnId = "turn_1";
  p.callId = "call_1";
  p.toolName = "@velquine.core:shell.run";
  p.argumentsJson = R"({"cmd":"ls"})";
  p.createdAtUnixMs = created;
  return p;
}

std::vector<std::string> ids(const std::vector<PendingApproval>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.approvalId);
  return out;
}

TEST(ApprovalRegistry, ListingIsOrderedByTimeThenIdAndFiltersExactly) {
  ApprovalRegistry reg;
  auto r1 = reg.insert(approval("b", "ses_1", 10));
  auto r2 = reg.insert(approval("a", "ses_1", 10));
  auto r3 = reg.insert(approval("z", "ses_2", 5));
  EXPECT_EQ(ids(reg.list_pending_approvals()), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(ids(reg.list_pending_approvals("ses_1")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(reg.list_pending_approvals("SES_1").empty());
  EXPECT_TRUE(reg.list_pending_approvals(" ses_1").empty());
  EXPECT_EQ(reg.list_pending_approvals("ses_2")[0], approval("z", "ses_2", 5));
}

TEST(ApprovalRegistry, ResolvingHandsTheDecisionOverOnce) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto reg = with_event_publisher(std::make_shared<ApprovalRegistry>(), pub);
  PendingApproval rec = approval("ap_1", "ses_1", 1);
  rec.projectId = "proj";
  rec.workItemId = "item";
  auto rx = reg->insert(rec);

  ApprovalResolution first = reg->resolve_pending_approval("ap_1", false, "ok");
  EXPECT_EQ(first, (ApprovalResolution{"ap_1", "ok", true, true, false, false}));
  EXPECT_EQ(rx.try_recv(), std::optional<bool>(false));
  ASSERT_EQ(pub->events.size(), 1u);
  const DaemonEvent& ev = pub->events[0];
  EXPECT_EQ(ev.event, "tool_executing");
  EXPECT_EQ(ev.type, "TOOL_CALL_START");
  EXPECT_EQ(ev.session_id, "ses_1");
  EXPECT_EQ(Json::parse(ev.payloadJson),
            (Json{{"sessionId", "ses_1"}, {"turnId", "turn_1"}, {"threadId", "ses_1"}, {"runId", "turn_1"},
                  {"toolCallId", "call_1"}, {"callId", "call_1"}, {"toolName", "@velquine.core:shell.run"},
                  {"toolCallName", "@velquine.core:shell.run"}, {"argumentsJson", R"({"cmd":"ls"})"},
                  {"approvalId", "ap_1"}, {"status", "running"}, {"projectId", "proj"}, {"itemId", "item"}}));

  ApprovalResolution again = reg->resolve_pending_approval("ap_1", true, std::nullopt);
  EXPECT_EQ(again, (ApprovalResolution{"ap_1", std::nullopt, true, false, true, std::nullopt}));
  EXPECT_EQ(pub->events.size(), 1u);
}

TEST(ApprovalRegistry, OnlyApprovalsAnnounceTheToolAlsoWhenTheReviewHasGone) {
  struct Case {
    bool denied;
    bool waiter_alive;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
    auto pub = std::make_shared<RecordingPublisher>();
    ApprovalRegistry reg;
    reg.set_event_publisher(pub);
    std::optional<ApprovalDecisionReceiver> rx(reg.insert(approval("ap", "s", 1)));
    if (!c.waiter_alive) rx.reset();
    ApprovalResolution res = reg.resolve_pending_approval("ap", c.denied, std::nullopt);
    EXPECT_TRUE(res.found);
    EXPECT_EQ(res.waiter_gone, !c.waiter_alive);
    if (rx) {
      EXPECT_EQ(rx->try_recv(), std::optional<bool>(c.denied));
    }
    std::vector<std::string> names;
    for (const auto& e : pub->events) names.push_back(e.event);
    EXPECT_EQ(names, c.denied ? std::vector<std::string>{} : std::vector<std::string>{"tool_executing"})
        << c.denied << c.waiter_alive;
  }
}

TEST(ApprovalRegistry, GateWithdrawalAndMissingPublisher) {
  ApprovalRegistry reg;
  auto rx = reg.insert(approval("ap", "s", 1));
  EXPECT_TRUE(reg.remove("ap"));
  EXPECT_FALSE(reg.remove("ap"));
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(reg.list_pending_approvals().empty());
  reg.publish_approval_event(new_daemon_event("turn_suspended_for_approval", nullptr));  // dropped
  EXPECT_EQ(send_approval_decision(ApprovalDecisionSender(), true), std::optional<bool>(true));
  EXPECT_EQ(reg.settings_source(), nullptr);
}

TEST(PendingApproval, JsonFormRoundTrips) {
  PendingApproval p = approval("ap", "s", -1);
  p.target = Json{{"tabId", 3}};
  p.reason = "risky";
  EXPECT_EQ(json::from_text<PendingApproval>(json::to_text(p)), p);
  EXPECT_EQ(json::to_text(approval("a", "s", 2)),
            R"({"approvalId":"a","sessionId":"s","turnId":"turn_1","callId":"call_1","toolName":"@velquine.core:shell.run",)"
            R"("argumentsJson":"{\"cmd\":\"ls\"}","argumentsHash":"","createdAtUnixMs":2})");
}

}  // namespace
}  // namespace vq
