#include "biz/daily_reflection/reflection_model.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"
#include "support/fake_chat_model.hpp"

namespace vq::reflection {
namespace {

using test::model_text;

class ReflectionModelTest : public ::testing::Test {
 protected:
  std::string summarize(std::string text) { return rt_->block_on(model_.summarize(std::move(text))); }
  std::string error_of(std::function<void()> fn) { return test::error_of(std::move(fn)); }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<test::FakeModelFactory> factory_ = std::make_shared<test::FakeModelFactory>();
  ReflectionModel model_{factory_, [] { return std::string("reflect well"); }};
};

TEST_F(ReflectionModelTest, CollectsTheStreamedTextWithTheReflectionPrompt) {
  factory_->model->add({model_text("day "), test::model_thought("hmm"), model_text("done"), ModelEvent::finish("stop")});
  EXPECT_EQ(summarize("the sessions"), "day done");
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].system_prompt, "reflect well");
  EXPECT_EQ(requests[0].max_tokens, 2000u);
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].role, "user");
  EXPECT_EQ(requests[0].messages[0].content, "the sessions");

  factory_->model->add({model_text("x")});
  EXPECT_EQ(rt_->block_on(model_.summarize_with(std::string(" \n "), "t")), "x");
  EXPECT_FALSE(factory_->model->requests()[1].system_prompt);  // blank instructions: none
  EXPECT_EQ(factory_->model->requests()[1].max_tokens, 4000u);
}

TEST_F(ReflectionModelTest, FailuresAreTagged) {
  factory_->model->add({model_text("  \n ")});
  EXPECT_EQ(error_of([&] { summarize("t"); }), "[MODEL] reflection model returned empty summary");

  factory_->model->add({model_text("partial"), ModelError{"stream broke", "DRIVER_STREAM_INTERRUPTED"}});
  EXPECT_EQ(error_of([&] { summarize("t"); }), "[MODEL] [DRIVER_STREAM_INTERRUPTED] stream broke");

  factory_->model->add(test::Script(ModelError{"quota", "UPSTREAM_REJECTED"}));
  EXPECT_EQ(error_of([&] { summarize("t"); }), "[MODEL] [UPSTREAM_REJECTED] quota");

  const auto sent = factory_->model->requests().size();
  factory_->refusal = ModelError{"no text model configured", "INVALID_CONFIG"};
  EXPECT_EQ(error_of([&] { summarize("t"); }), "[MODEL_CONFIG] [INVALID_CONFIG] no text model configured");
  EXPECT_EQ(factory_->model->requests().size(), sent);  // nothing was sent
}

}  // namespace
}  // namespace vq::reflection
