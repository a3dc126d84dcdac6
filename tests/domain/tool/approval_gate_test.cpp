// The approval gate with a goal approval store: a goal item's approval is registered with the
// store before anything waits, the decision and a withdrawal are announced as
// "goal.approval_updated", and a store that refuses ends the review with its text.
#include "domain/tool/approval_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/error.hpp"

namespace vq {
namespace {

using nlohmann::json;

class Recorder final : public EventPublisher {
 public:
  void publish(DaemonEvent event) override {
    std::lock_guard lk(mutex);
    events.push_back(std::move(event));
  }
  std::vector<json> payloads(const std::string& name) {
    std::lock_guard lk(mutex);
    std::vector<json> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(json::parse(e.payloadJson));
    return out;
  }
  std::mutex mutex;
  std::vector<DaemonEvent> events;
};

class GoalStore final : public GoalApprovalStore {
 public:
  void register_pending(const PendingApproval& record) override {
    std::lock_guard lk(mutex);
    if (refuse) throw Error("[CONFLICT] goal item is closed");
    registered.push_back(record.approvalId);
  }
  bool cancel_pending(const std::string& goal, const std::string& item, const std::string& approval,
                      const std::string& reason) override {
    std::lock_guard lk(mutex);
    cancelled.push_back(goal + "/" + item + "/" + approval + "/" + reason);
    return true;
  }
  std::mutex mutex;
  bool refuse = false;
  std::vector<std::string> registered, cancelled;
};

class ApprovalGateGoals : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_->set_event_publisher(recorder_);
    registry_->set_goal_approval_store(store_);
  }
  ApprovalRequest goal_request() {
    ApprovalRequest r;
    r.session_id = "s1";
    r.turn_id = "t1";
    r.call_id = "c1";
    r.tool_name = "@velquine.core:file.write";
    r.arguments_json = "{}";
    r.project_id = "p1";
    r.goal_id = "g1";
    r.item_id = "i1";
    return r;
  }
  std::string wait_pending() {
    for (int i = 0; i < 400; ++i) {
      const auto pending = registry_->list_pending_approvals();
      if (!pending.empty()) return pending.front().approvalId;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "nothing pending";
    return "";
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<ApprovalRegistry> registry_ = std::make_shared<ApprovalRegistry>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<GoalStore> store_ = std::make_shared<GoalStore>();
  ToolApprovalGate gate_{registry_};
};

TEST_F(ApprovalGateGoals, ApprovalIsRegisteredAndItsDecisionAnnounced) {
  auto review = rt::spawn(gate_.review(goal_request()));
  const std::string id = wait_pending();
  EXPECT_EQ(store_->registered, std::vector<std::string>{id});
  registry_->resolve_pending_approval(id, false, std::nullopt);
  EXPECT_EQ(rt_->block_on(review.join()), ApprovalOutcome::approved);
  const auto updates = recorder_->payloads("goal.approval_updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], json({{"eventType", "goal.approval_updated"}, {"projectId", "p1"}, {"goalId", "g1"},
                              {"approvalId", id}, {"status", "approved"}, {"itemId", "i1"},
                              {"executionStatus", "resumed"}}));
}

TEST_F(ApprovalGateGoals, WithdrawnApprovalIsCancelledInTheStore) {
  auto review = rt::spawn(gate_.review(goal_request()));
  const std::string id = wait_pending();
  review.abort();  // the turn was stopped
  for (int i = 0; i < 400 && recorder_->payloads("goal.approval_updated").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(registry_->list_pending_approvals().empty());
  EXPECT_EQ(store_->cancelled, std::vector<std::string>{"g1/i1/" + id + "/turn_canceled"});
  const auto updates = recorder_->payloads("goal.approval_updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["status"], "canceled");
  EXPECT_EQ(updates[0]["executionStatus"], "not_resumed");
}

TEST_F(ApprovalGateGoals, RefusalOfTheStoreEndsTheReview) {
  store_->refuse = true;
  try {
    rt_->block_on(gate_.review(goal_request()));
    ADD_FAILURE() << "the review went on";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "[CONFLICT] goal item is closed");
  }
  EXPECT_TRUE(registry_->list_pending_approvals().empty());
  EXPECT_TRUE(recorder_->payloads("turn_suspended_for_approval").empty());
}

TEST_F(ApprovalGateGoals, CallsOutsideGoalsNeverReachTheStore) {
  auto request = goal_request();
  request.item_id.reset();
  auto review = rt::spawn(gate_.review(request));
  const std::string id = wait_pending();
  registry_->resolve_pending_approval(id, true, std::nullopt);
  EXPECT_EQ(rt_->block_on(review.join()), ApprovalOutcome::rejected);
  EXPECT_TRUE(store_->registered.empty());
  // Still a goal's approval (project and goal given): the denial is announced.
  const auto updates = recorder_->payloads("goal.approval_updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["status"], "denied");
  EXPECT_FALSE(updates[0].contains("itemId"));
}

// A client may answer an approval the moment it is announced: the announcement comes only once
// the approval is registered, so that answer is found and decides the call. The publisher here
// answers while the announcement is being published (from another thread, as a client would,
// and before publishing returns), so the order is checked on every run, not by chance.
TEST_F(ApprovalGateGoals, AnApprovalAnsweredAsSoonAsItIsAnnouncedIsFound) {
  class AnsweringPublisher final : public EventPublisher {
   public:
    explicit AnsweringPublisher(std::shared_ptr<ApprovalRegistry> registry) : registry_(std::move(registry)) {}
    void publish(DaemonEvent event) override {
      if (event.event != "turn_suspended_for_approval") return;
      const std::string id = json::parse(event.payloadJson).value("approvalId", "");
      auto registry = registry_.lock();  // the registry holds this publisher: a weak link back
      std::thread answer([&] { found = registry->resolve_pending_approval(id, false, std::nullopt).found; });
      answer.join();
      answered = true;
    }
    std::atomic<bool> answered{false}, found{false};

   private:
    std::weak_ptr<ApprovalRegistry> registry_;
  };
  auto publisher = std::make_shared<AnsweringPublisher>(registry_);
  registry_->set_event_publisher(publisher);
  auto request = goal_request();
  request.goal_id.reset();
  request.item_id.reset();
  auto review = rt::spawn(gate_.review(request));
  for (int i = 0; i < 400 && !publisher->answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(publisher->answered);
  if (!publisher->found) {
    review.abort();  // the answer went nowhere: the review would wait for ever
    FAIL() << "the approval was announced before it was registered";
  }
  EXPECT_EQ(rt_->block_on(review.join()), ApprovalOutcome::approved);
  EXPECT_TRUE(registry_->list_pending_approvals().empty());
}

}  // namespace
}  // namespace vq
