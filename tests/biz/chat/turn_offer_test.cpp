// What a turn offers the model besides its history (tools and system prompt) is made once the
// turn is accepted, while it is stored and its history loads: a refused start makes none, every
// turn makes its own (a tool set changed between turns is what the next turn offers), and the
// model request carries the offer together with the whole history.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "biz/chat/turn_worker_start.hpp"
#include "common/runtime/runtime.hpp"
#include "support/chat_turn_fixture.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
using test::Script;

class OfferedTool final : public BuiltinTool {
 public:
  explicit OfferedTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return ToolDefinition{name_, "offered", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override { co_return ToolOutput{std::nullopt, json::object(), true}; }

 private:
  std::string name_;
};

// Two tools of the core catalogue, which turns offer at the top level.
constexpr const char* kFirstOffered = "@velquine.core:file.list";
constexpr const char* kSecondOffered = "@velquine.core:file.grep";

// A tool set that counts the turns it was made for and offers the tool named last.
struct ToolSet {
  std::atomic<int> made{0};
  std::mutex mutex;
  std::string tool = kFirstOffered;

  void offer(std::string name) {
    std::lock_guard lock(mutex);
    tool = std::move(name);
  }
  TurnRuntimeOptions options(const std::shared_ptr<ToolSet>& self) {
    TurnRuntimeOptions o;
    o.tool_provider_factory = [self](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                                     const std::optional<std::string>&, const std::optional<std::string>&) {
      ++self->made;
      std::string name;
      {
        std::lock_guard lock(self->mutex);
        name = self->tool;
      }
      std::vector<tool::SharedTool> tools{std::make_shared<OfferedTool>(name)};
      return std::make_shared<tool::CoreToolRegistry>(std::move(tools), std::make_shared<ToolLimits>(),
                                                      tool::ProviderToolHandles{}, nullptr);
    };
    return o;
  }
};

bool offers(const ModelRequest& request, const std::string& name) {
  for (const auto& d : request.tools)
    if (d.name == name) return true;
  return false;
}

class TurnOfferTest : public test::ChatTurnFixture {
 protected:
  std::shared_ptr<ToolSet> tools_ = std::make_shared<ToolSet>();
};

TEST_F(TurnOfferTest, RefusedStartsMakeNoOffer) {
  auto chat = runtime(tools_->options(tools_));
  // A model that cannot be resolved refuses the start before anything is made for it.
  factory_->refusal = ModelError{"no model configured", "INVALID_CONFIG"};
  EXPECT_EQ(error_of(chat->start_chat_turn(ChatTurnStart{session_id_, "hi", {}, {}, {}})),
            "[INVALID_CONFIG] no model configured");
  EXPECT_EQ(tools_->made.load(), 0);
  EXPECT_FALSE(chat->session_has_active_turn(session_id_));
  EXPECT_TRUE(messages().empty());

  // A second input while a turn runs is refused the same way.
  factory_->refusal.reset();
  factory_->model->add(Script{std::nullopt, {ModelEvent::content("working")}, true});
  start(chat);
  recorder_->wait_for("text_delta");
  EXPECT_EQ(error_of(chat->start_chat_turn(ChatTurnStart{session_id_, "again", {}, {}, {}})),
            "[CONFLICT] session already has an active turn");
  EXPECT_EQ(tools_->made.load(), 1);
  EXPECT_EQ(messages().size(), 1u);
  chat->request_chat_stop(session_id_);
  recorder_->wait_for("chat_stream_stopped");
}

// The input is looked at while the session is read, but its refusal keeps its place: a missing
// session is named first, then empty content, then an attachment the input does not carry.
TEST_F(TurnOfferTest, RefusalsOfTheInputComeAfterTheSessions) {
  auto chat = runtime(tools_->options(tools_));
  ChatContentPart image{ChatContentPart::Kind::image, "", "att-missing", {}, {}};
  struct Case {
    const char* what;
    std::string session;
    std::string prompt;
    std::vector<ChatContentPart> parts;
    std::string error;
  };
  const Case cases[] = {
      {"missing session, bad attachment", "ses-nope", "look", {image}, "[NOT_FOUND] session 'ses-nope' not found"},
      {"empty content", session_id_, " ", {}, "user content cannot be empty"},
      {"attachment not carried", session_id_, "look", {image},
       "[NOT_FOUND] one or more content attachments could not be loaded"},
  };
  for (const auto& c : cases) {
    ChatStartRequest request;
    request.session_id = c.session;
    request.prompt = c.prompt;
    request.parts = c.parts;
    EXPECT_EQ(error_of(chat->chat_start(std::move(request))), c.error) << c.what;
  }
  EXPECT_EQ(tools_->made.load(), 0);
  EXPECT_FALSE(chat->session_has_active_turn(session_id_));
  EXPECT_TRUE(messages().empty());
}

TEST_F(TurnOfferTest, EachTurnOffersTheToolsOfItsStartWithTheWholeHistory) {
  auto chat = runtime(tools_->options(tools_));
  factory_->model->add(Script{std::nullopt, {ModelEvent::content("one"), ModelEvent::finish("stop")}});
  factory_->model->add(Script{std::nullopt, {ModelEvent::content("two"), ModelEvent::finish("stop")}});
  start(chat, "first question");
  wait_idle(chat, 1);
  tools_->offer(kSecondOffered);
  start(chat, "second question");
  wait_idle(chat, 2);

  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(offers(requests[0], kFirstOffered));
  EXPECT_FALSE(offers(requests[1], kFirstOffered));
  EXPECT_TRUE(offers(requests[1], kSecondOffered));
  EXPECT_EQ(tools_->made.load(), 2);
  // The offer and the history meet in one request: the prompt names the tools, and the second
  // turn's history holds the first exchange and its own question.
  for (const auto& request : requests) EXPECT_FALSE(request.system_prompt.value_or("").empty());
  ASSERT_EQ(requests[1].messages.size(), 3u);
  EXPECT_EQ(requests[1].messages[0].content, "first question");
  EXPECT_EQ(requests[1].messages[1].content, "one");
  EXPECT_EQ(requests[1].messages[2].content, "second question");
}

// Every model call of a turn is handed the offer's definitions themselves, not a copy of their
// schemas: the calls of one turn share one list.
TEST_F(TurnOfferTest, TheCallsOfATurnShareItsOfferedDefinitions) {
  auto chat = runtime(tools_->options(tools_));
  factory_->model->add({test::model_tool_call("c1", kFirstOffered, "{}")});
  factory_->model->add({test::model_text("done")});
  start(chat, "use it");
  wait_idle(chat, 1);

  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(offers(requests[0], kFirstOffered));
  EXPECT_EQ(&requests[0].tools.list(), &requests[1].tools.list());
  EXPECT_EQ(requests[0].tools, requests[1].tools);
}

// The history and the offer reach the worker together, whichever comes last; a part whose job
// ended without it is missing rather than waited for.
TEST(TurnInputsJoin, HandsBothPartsOverTogetherOrWhatCameWhenLetGo) {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  auto take = [](rt::oneshot::Receiver<TurnInputs> rx) -> rt::Task<std::optional<TurnInputs>> {
    auto receiving = rx.recv();
    co_return co_await std::move(receiving);
  };
  auto history = [] {
    TurnHistoryRead read;
    read.converted.messages.push_back(new_model_message_with_text("earlier"));
    return read;
  };
  auto offer = [] {
    TurnOffer o;
    o.system_prompt = "prompt";
    return o;
  };
  for (const bool history_first : {true, false}) {
    auto [tx, rx] = rt::oneshot::channel<TurnInputs>();
    auto join = std::make_shared<TurnInputsJoin>(std::move(tx));
    if (history_first) {
      join->put(history());
      join->put(offer());
    } else {
      join->put(offer());
      join->put(history());
    }
    const auto got = runtime->block_on(take(std::move(rx)));
    ASSERT_TRUE(got && got->history && got->offer) << history_first;
    EXPECT_EQ(got->history->converted.messages.size(), 1u);
    EXPECT_EQ(got->offer->system_prompt, "prompt");
  }
  {
    auto [tx, rx] = rt::oneshot::channel<TurnInputs>();
    auto join = std::make_shared<TurnInputsJoin>(std::move(tx));
    join->put(history());
    join.reset();
    const auto got = runtime->block_on(take(std::move(rx)));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->history);
    EXPECT_FALSE(got->offer);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<TurnInputs>();
    std::make_shared<TurnInputsJoin>(std::move(tx)).reset();
    const auto got = runtime->block_on(take(std::move(rx)));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->history || got->offer);
  }
}

}  // namespace
}  // namespace vq::chat
