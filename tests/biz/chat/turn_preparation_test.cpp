// Whole turns around tools and attachments: a refused second input leaves the running turn's
// files alone, a multi-tool wrapper runs its inner calls as tasks with their resources, the
// usage metadata records the model's own window, and replayed history is checked again.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json/strict.hpp"
#include "common/util/base64.hpp"
#include "infra/task_records/task_store.hpp"
#include "support/chat_turn_fixture.hpp"
#include "support/test_images.hpp"
#include "support/text_files.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::Script;

ModelStreamItem tool_call(std::string id, std::string name, std::string arguments) {
  return ModelEvent{ModelToolCall{std::move(id), std::move(name), std::move(arguments)}};
}

std::vector<json> payloads(const std::vector<DaemonEvent>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.event == name) out.push_back(json::parse(e.payloadJson));
  return out;
}

class TurnPreparationTest : public test::ChatTurnFixture {
 protected:
  FileDescriptor file(std::string id, std::string name, std::string bytes) {
    return FileDescriptor{std::move(id), std::move(name), "text/plain", bytes.size(), bytes, std::nullopt};
  }
  std::string chat_start(const std::shared_ptr<TurnRuntime>& chat, std::vector<FileDescriptor> files) {
    ChatStartRequest request;
    request.session_id = session_id_;
    request.prompt = "look";
    request.files = std::move(files);
    return run(chat->chat_start(std::move(request)));
  }
  std::optional<fs::path> find_incoming(const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename() == name && entry.path().parent_path().filename() == "incoming") return entry.path();
    return std::nullopt;
  }
  json assistant_meta() {
    for (const auto& m : messages())
      if (m.role == "assistant") return json::parse(m.metadata_json.value_or("{}"));
    return nullptr;
  }
};

TEST_F(TurnPreparationTest, RefusedInputLeavesTheRunningTurnsAttachmentsAlone) {
  factory_->model->add(Script{std::nullopt, {ModelEvent::content("working")}, true});
  auto chat = runtime();
  chat_start(chat, {file("att_1", "a.txt", "first")});
  recorder_->wait_for("text_delta");
  const auto path = find_incoming("01-a.txt");
  ASSERT_TRUE(path);
  try {
    chat_start(chat, {file("att_2", "a.txt", "second")});
    ADD_FAILURE() << "second input accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[CONFLICT] session already has an active turn");
  }
  EXPECT_EQ(test::read_text(*path), "first");
  chat->request_chat_stop(session_id_);
  recorder_->wait_for("chat_stream_stopped");
}

TEST_F(TurnPreparationTest, WrapperCallsRunAsTasksWithResourcesAndTheModelsWindow) {
  // The default text model has a 32768-token window in the model settings.
  test::write_text(dir_.path() / "plugin" / "datas" / "@velquine.core" / "config.json",
                   json{{"providers", json::array({json{{"id", "p1"},
                                                        {"name", "p1"},
                                                        {"models", json::array({json{{"id", "m1"},
                                                                                     {"contextWindow", 32768}}})}}})}}
                       .dump());
  test::write_text(dir_.path() / "core" / "models.json",
                   json{{"categories",
                         {{"text",
                           {{"defaultPrimary",
                             {{"providerInstanceId", "p1"}, {"modelId", "m1"}, {"wireProtocol", "openai-compatible"}}}}}}}}
                       .dump());
  TurnRuntimeOptions options;
  options.task_store = std::make_shared<tasks::TaskStore>(dir_.path());
  const json calls{{"tool_uses",
                    json::array({json{{"recipient_name", "functions._at_velquine_dot_core_colon_file_dot_write"},
                                      {"parameters", {{"path", "out.txt"}, {"content", "hello"}}}},
                                 json{{"recipient_name", "functions._at_velquine_dot_core_colon_file_dot_list"},
                                      {"parameters", {{"path", "."}}}}})}};
  factory_->model->add({tool_call("w1", "multi_tool_use.parallel", calls.dump())});
  factory_->model->add({ModelEvent::content("done"), ModelEvent::finish("stop")});
  auto chat = runtime(options);
  start(chat, "write it");
  auto events = recorder_->wait_for("chat_stream_done");

  std::vector<std::string> completed;
  for (const auto& p : payloads(events, "tool_completed")) completed.push_back(p["toolCallId"]);
  EXPECT_EQ(completed, (std::vector<std::string>{"w1_0", "w1_1", "w1"}));
  const auto tasks = payloads(events, "task.completed");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["toolCallId"], "w1");
  EXPECT_EQ(tasks[0]["mode"], "sync");
  ASSERT_TRUE(options.task_store->get(tasks[0]["taskId"].get<std::string>()));

  // The model got the task view of the wrapper; the inner results are in it.
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  const json view = json::parse(requests[1].messages.back().content);
  EXPECT_EQ(view["taskId"], tasks[0]["taskId"]);
  EXPECT_EQ(view["data"]["results"].size(), 2u);
  EXPECT_EQ(view["data"]["results"][0]["status"], "completed");

  const json meta = assistant_meta();
  EXPECT_EQ(meta["capacityTokens"], 32768);
  EXPECT_EQ(meta["reservedOutputTokens"], 2048);  // a sixteenth of the window without an output limit
  EXPECT_EQ(meta["toolDiagnostics"].size(), 3u);  // the wrapper, then its two inner calls
  ASSERT_FALSE(meta["referencedResources"].empty());
  EXPECT_EQ(meta["referencedResources"][0]["title"], "out.txt") << meta["referencedResources"].dump();
}

TEST_F(TurnPreparationTest, ReplayedHistoryIsCheckedAndSpeaksCurrentToolIds) {
  const std::string png = test::make_test_image(".png", 8, 8, 3, test::ImageFill::solid);
  ModelMessage old_call;
  old_call.role = "assistant";
  old_call.toolCalls.push_back(ModelToolCall{"c0", "file.read", "{}"});
  old_call.images.push_back(ModelImage{"image/png", "%%% not base64"});
  ModelMessage labelled;
  labelled.role = "user";
  labelled.images.push_back(ModelImage{"image/jpeg", base64_encode(png)});  // really a PNG
  session::StoredSessionMessage stored;
  stored.id = "msg-old";
  stored.session_id = session_id_;
  stored.role = "assistant";
  stored.model_replay_messages = {vq::json::to_value(old_call), vq::json::to_value(labelled)};
  run(sessions_->append_message(stored));

  factory_->model->add({ModelEvent::content("ok"), ModelEvent::finish("stop")});
  auto chat = runtime();
  start(chat, "again");
  recorder_->wait_for("chat_stream_done");
  const auto history = factory_->model->requests().at(0).messages;
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[0].toolCalls.at(0).name, "@velquine.core:file.hash_read");
  EXPECT_EQ(history[0].images.at(0).dataBase64, "");
  EXPECT_EQ(history[1].images.at(0).mediaType, "image/png");
  EXPECT_EQ(history[1].images.at(0).dataBase64, base64_encode(png));
}

}  // namespace
}  // namespace vq::chat
