#include "open/http/rest/feedback.hpp"

#include "biz/feedback/tool_feedback_service.hpp"
#include "open/http/app_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include "support/scoped_auth_token.hpp"

namespace vq::http {
namespace {

constexpr const char* kToken = "feedback-token";

// Answers with the limit it was given, or throws what the test asks for.
class FakeFeedback : public feedback::ToolFeedbackService {
 public:
  enum class Mode { ok, status_failure, crash };
  Mode mode = Mode::ok;
  std::atomic<std::size_t> calls{0};

  nlohmann::json list_tool_feedback(std::size_t limit) override {
    ++calls;
    if (mode == Mode::status_failure) throw feedback::ToolFeedbackError(404, "[NOT_FOUND] feedback store missing");
    if (mode == Mode::crash) throw std::runtime_error("disk on fire");
    return {{"items", nlohmann::json::array()}, {"limit", limit}};
  }
};

class FeedbackList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_.emplace(kToken); }
  static void TearDownTestSuite() { token_.reset(); }
  static inline std::optional<test::ScopedAuthToken> token_;

  Response get(std::string target, bool with_token = true) {
    Request req;
    req.method = "GET";
    req.target = std::move(target);
    if (with_token) req.headers.add("authorization", std::string("Bearer ") + kToken);
    return rt_->block_on(feedback_list_handler(state_, std::move(req)));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 1});
  std::shared_ptr<FakeFeedback> service_ = std::make_shared<FakeFeedback>();
  std::shared_ptr<AppState> state_ = [this] {
    auto s = std::make_shared<AppState>();
    s->feedback = service_;
    return s;
  }();
};

nlohmann::json body_of(const Response& r) { return nlohmann::json::parse(r.body); }

TEST_F(FeedbackList, LimitFromTheQuery) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"/api/v1/feedback/list", 50}, {"/api/v1/feedback/list?limit=200", 200}, {"/api/v1/feedback/list?limit=%2B7", 7}};
  for (const auto& [target, limit] : cases) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(body_of(r)["limit"], limit) << target;
  }
  // "+" unescaped in a query string is a blank, so "?limit=+7" reads " 7" and is refused.
  for (const char* bad : {"0", "201", "-3", "1.5", "%207", "", "+7"}) {
    const Response r = get(std::string("/api/v1/feedback/list?limit=") + bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(body_of(r), (nlohmann::json{{"error", "[INVALID_ARGUMENT] limit must be an integer from 1 to 200"}})) << bad;
  }
  EXPECT_EQ(service_->calls, 3u);
}

TEST_F(FeedbackList, TokenIsCheckedFirst) {
  const Response r = get("/api/v1/feedback/list?limit=0", /*with_token=*/false);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(body_of(r)["error"], "unauthorized");
  EXPECT_EQ(get("/api/v1/feedback/list?token=feedback-token", false).status, 200u);
  EXPECT_EQ(service_->calls, 1u);
}

TEST_F(FeedbackList, Failures) {
  service_->mode = FakeFeedback::Mode::status_failure;
  Response r = get("/api/v1/feedback/list");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(body_of(r), (nlohmann::json{{"error", "[NOT_FOUND] feedback store missing"}}));

  service_->mode = FakeFeedback::Mode::crash;
  r = get("/api/v1/feedback/list");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(body_of(r)["error"], "[INTERNAL] blocking io task 'http.feedback.list' panicked: disk on fire");

  state_->feedback.reset();
  r = get("/api/v1/feedback/list");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(body_of(r), (nlohmann::json{{"error", "[UNAVAILABLE] tool feedback is not available"}}));
}

}  // namespace
}  // namespace vq::http
