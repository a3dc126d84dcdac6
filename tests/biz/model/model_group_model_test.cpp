#include <gtest/gtest.h>

#include <atomic>

#include "biz/model/model_group_model.hpp"
#include "common/runtime/runtime.hpp"

namespace vq::model {
namespace {

ModelStreamItem content(std::string text) { return ModelEvent::content(std::move(text)); }
ModelError error(std::string code, std::string message) { return ModelError{std::move(message), std::move(code)}; }

// A member that fails its start, or answers fixed items; counts its starts.
class FixedMember final : public ChatModel {
 public:
  explicit FixedMember(ModelError failure) : failure_(std::move(failure)) {}
  explicit FixedMember(std::vector<ModelStreamItem> items) : items_(std::move(items)) {}

  rt::Task<ModelResult<ModelStream>> start(ModelRequest) override {
    ++starts;
    if (failure_) co_return *failure_;
    co_return ModelStream::of(items_);
  }
  std::atomic<int> starts{0};

 private:
  std::optional<ModelError> failure_;
  std::vector<ModelStreamItem> items_;
};

std::string line(const ModelStreamItem& item) {
  if (const auto* event = std::get_if<ModelEvent>(&item)) return model_event_frame(*event);
  const auto& e = std::get<ModelError>(item);
  return e.code + "|" + e.message;
}

struct Outcome {
  std::optional<std::string> start_error;
  std::vector<std::string> items;
};

Outcome run(std::vector<std::shared_ptr<ChatModel>> members) {
  auto go = [](std::shared_ptr<ModelGroupModel> group) -> rt::Task<Outcome> {
    ModelResult<ModelStream> started = co_await group->start(ModelRequest{});
    Outcome out;
    if (!started.ok()) {
      out.start_error = line(started.error());
      co_return out;
    }
    for (const auto& item : co_await collect_model_stream(std::move(started.value()))) out.items.push_back(line(item));
    co_return out;
  };
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  return runtime->block_on(go(std::make_shared<ModelGroupModel>(std::move(members))));
}

TEST(ModelGroupModel, FallsBackOnlyOnFallbackCodesAndCommitsToTheFirstEvent) {
  const std::string hello = model_event_frame(ModelEvent::content("hello"));
  const std::string finish = model_event_frame(ModelEvent::finish("stop"));
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<FixedMember>> members;
    Outcome expected;
    std::vector<int> starts;
  };
  auto failing = [](std::string code, std::string message) {
    return std::make_shared<FixedMember>(error(std::move(code), std::move(message)));
  };
  auto answering = [](std::vector<ModelStreamItem> items) { return std::make_shared<FixedMember>(std::move(items)); };
  const Case cases[] = {
      {"no account, next member streams",
       {failing("MODEL_TARGET_UNAVAILABLE", "供应商没有可用账号"), answering({content("hello"), ModelEvent::finish("stop")})},
       {std::nullopt, {hello, finish}},
       {1, 1}},
      {"unflagged rejection stops the group",
       {failing("UPSTREAM_REJECTED", "bad request"), answering({content("hello")})},
       {"UPSTREAM_REJECTED|bad request", {}},
       {1, 0}},
      {"all fail with fallback codes",
       {failing("DEFINITELY_NOT_SUBMITTED", "m1"), answering({error("DRIVER_NOT_INTEGRATED", "m2")})},
       {"DEFINITELY_NOT_SUBMITTED|模型组全部成员调用失败：m1；m2", {}},
       {1, 1}},
      {"an empty failure message keeps its separator",
       {failing("DEFINITELY_NOT_SUBMITTED", ""), failing("MODEL_TARGET_UNAVAILABLE", "m2")},
       {"DEFINITELY_NOT_SUBMITTED|模型组全部成员调用失败：；m2", {}},
       {1, 1}},
      {"first item with another code ends the call",
       {answering({error("DRIVER_PROTOCOL_ERROR", "bad frame")}), answering({content("hello")})},
       {"DRIVER_PROTOCOL_ERROR|bad frame", {}},
       {1, 0}},
      {"later errors pass through",
       {answering({content("a"), content("b"), content("c"), error("DRIVER_STREAM_INTERRUPTED", "cut")}),
        answering({content("hello")})},
       {std::nullopt,
        {model_event_frame(ModelEvent::content("a")), model_event_frame(ModelEvent::content("b")),
         model_event_frame(ModelEvent::content("c")), "DRIVER_STREAM_INTERRUPTED|cut"}},
       {1, 0}},
      {"an empty stream is the answer", {answering({}), answering({content("hello")})}, {std::nullopt, {}}, {1, 0}},
      {"no members", {}, {"DEFINITELY_NOT_SUBMITTED|模型组全部成员调用失败：", {}}, {}},
  };
  for (const auto& c : cases) {
    const Outcome out = run({c.members.begin(), c.members.end()});
    EXPECT_EQ(out.start_error, c.expected.start_error) << c.what;
    EXPECT_EQ(out.items, c.expected.items) << c.what;
    std::vector<int> starts;
    for (const auto& m : c.members) starts.push_back(m->starts.load());
    EXPECT_EQ(starts, c.starts) << c.what;
  }
}

}  // namespace
}  // namespace vq::model
