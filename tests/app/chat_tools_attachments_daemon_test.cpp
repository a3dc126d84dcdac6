// Black box: one turn with an image and a text attachment in which the model asks for two tools
// in one step. The model sees the image (labelled by its real format) and the text inline; both
// calls run, are kept as tasks of the session and come back as tool messages; the stored answer
// carries both tool parts and the model's real context window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "infra/attachment_store/attachment_store.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_images.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "tools-attachments-token";

// The provider's model with a known window: 32768 tokens, 4096 of them reserved for output.
void give_model_a_window(const fs::path& data_dir) {
  const fs::path config = data_dir / "plugin" / "datas" / "@velquine.core" / "config.json";
  json providers = json::parse(test::read_text(config));
  providers["providers"][0]["models"] =
      json::array({json{{"id", "fake-model"}, {"contextWindow", 32768}, {"maxOutputTokens", 4096}}});
  test::write_text(config, providers.dump());
}

TEST(ChatToolsAttachmentsDaemon, TwoToolCallsWithAnImageAndATextAttachment) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  give_model_a_window(data_dir);
  const std::string png = test::make_test_image(".png", 40, 30, 3, test::ImageFill::noise);
  // Uploaded under a misleading type: the model must get it as what it is.
  const auto image = attachments::save_attachment(data_dir, "photo one.png", "application/octet-stream", png);
  const auto notes = attachments::save_attachment(data_dir, "notes 中.txt", "text/plain", "remember the milk");

  const json write_args{{"path", "out.txt"}, {"content", "written by the model"}};
  const json list_args{{"path", "."}};
  service.push_answer(test::FakeChatAnswer::calling(
      {{"call_w", "_at_velquine_dot_core_colon_file_dot_write", {write_args.dump()}},
       {"call_l", "_at_velquine_dot_core_colon_file_dot_list", {list_args.dump()}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"all ", "done"}));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto created = test::post_json(port, kToken, "/api/rpc/session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.body;

  const auto streamed = test::post_json(port, kToken, "/velquine.v1.ChatService/StreamChat",
                                        json{{"sessionId", session_id},
                                             {"content", "look at these"},
                                             {"attachmentIds", {image.id, notes.id}}});
  EXPECT_EQ(streamed.status, 200u) << streamed.body;
  const json answer = test::wait_for_assistant(port, kToken, session_id, "all done");
  ASSERT_TRUE(answer.is_object()) << daemon.err();

  // What the model was sent first: the image as PNG and the text file inline.
  const auto bodies = service.chat_bodies();
  ASSERT_GE(bodies.size(), 2u);
  const json first = json::parse(bodies[0]);
  const std::string first_text = first.dump();
  EXPECT_NE(first_text.find("data:image/png;base64,"), std::string::npos);
  EXPECT_NE(first_text.find("文件内容：\\nremember the milk"), std::string::npos) << first_text.substr(0, 4000);
  // Both attachments were saved as they came into the turn's workspace, one "_" for each
  // character a file name may not keep.
  std::vector<std::string> incoming;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir))
    if (entry.path().parent_path().filename() == "incoming") incoming.push_back(entry.path().filename().string());
  std::sort(incoming.begin(), incoming.end());
  EXPECT_EQ(incoming, (std::vector<std::string>{"01-photo_one.png", "02-notes__.txt"}));
  // Both results went back to the model, in call order, as the compact task views.
  const json second = json::parse(bodies[1]);
  std::vector<json> tool_messages;
  for (const auto& m : second.at("messages"))
    if (m.value("role", "") == "tool") tool_messages.push_back(m);
  ASSERT_EQ(tool_messages.size(), 2u) << second.dump();
  EXPECT_EQ(tool_messages[0].value("tool_call_id", ""), "call_w");
  EXPECT_EQ(tool_messages[1].value("tool_call_id", ""), "call_l");
  const json write_view = json::parse(tool_messages[0].value("content", "{}"));
  EXPECT_EQ(write_view.value("mode", ""), "sync");
  EXPECT_EQ(write_view.value("status", ""), "completed");
  const std::string write_task = write_view.value("taskId", "");
  ASSERT_FALSE(write_task.empty()) << tool_messages[0].dump();

  // The stored answer: both tool parts, the usage window of the model.
  const json meta = json::parse(answer.value("metadataJson", "{}"));
  EXPECT_EQ(meta.value("capacityTokens", 0), 32768);
  EXPECT_EQ(meta.value("reservedOutputTokens", 0), 4096);
  std::vector<std::string> tool_parts;
  for (const auto& part : meta.value("orderedParts", json::array()))
    if (part.dump().find("call_w") != std::string::npos || part.dump().find("call_l") != std::string::npos)
      tool_parts.push_back(part.dump());
  EXPECT_EQ(tool_parts.size(), 2u) << meta.dump();
  ASSERT_EQ(meta.value("toolDiagnostics", json::array()).size(), 2u) << meta.dump();
  bool out_referenced = false;
  for (const auto& r : meta.value("referencedResources", json::array()))
    out_referenced = out_referenced || r.value("title", "") == "out.txt";
  EXPECT_TRUE(out_referenced) << meta.dump();

  // The tool task record of the write call, through the task API.
  const auto task = test::http_call(port, {"GET", "/api/v1/tasks/get?taskId=" + write_task,
                                           {{"authorization", std::string("Bearer ") + kToken}}, ""});
  ASSERT_EQ(task.status, 200u) << task.body;
  const json record = json::parse(task.body);
  EXPECT_EQ(record.dump().find("@velquine.core:file.write") != std::string::npos, true) << record.dump();
  EXPECT_NE(record.dump().find(session_id), std::string::npos) << record.dump();
  EXPECT_NE(record.dump().find("completed"), std::string::npos) << record.dump();
}

}  // namespace
}  // namespace vq::app
