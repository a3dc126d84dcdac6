// Black box: the file tools of a real turn against a folder beside the workspace whose name
// begins with the workspace's own ("default_evil" next to "default"), reached by its absolute
// path and through a link planted in the workspace. Every call is refused with its escape or
// rejection text and the folder stays as it was. (Reading it by its absolute path is allowed:
// every folder of the workspaces directory is a read root of its own.)
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kContainToken = "containment-token";

// The folder holding the file a turn wrote, found by its unique name.
std::optional<fs::path> folder_of(const fs::path& data_dir, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(data_dir))
    if (entry.path().filename() == name) return entry.path().parent_path();
  return std::nullopt;
}

TEST(FileToolsContainmentDaemon, SiblingWithTheWorkspacesNameAsPrefixIsOutside) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const json marker{{"path", "marker-3f9c.txt"}, {"content", "here"}};
  service.push_answer(test::FakeChatAnswer::calling({{"call_m", "_at_velquine_dot_core_colon_file_dot_write", {marker.dump()}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"marked"}));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kContainToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto created = test::post_json(port, kContainToken, "/api/rpc/session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(session_id.empty()) << created.body;
  const auto send = [&](const std::string& text) {
    return test::post_json(port, kContainToken, "/api/rpc/session/chat/send",
                           json{{"sessionId", session_id}, {"content", text}});
  };
  ASSERT_EQ(send("mark the workspace").status, 200u);
  ASSERT_TRUE(test::wait_for_assistant(port, kContainToken, session_id, "marked").is_object()) << daemon.err();

  const auto workspace = folder_of(data_dir, "marker-3f9c.txt");
  ASSERT_TRUE(workspace) << "the marker was not written";
  const fs::path evil = workspace->string() + "_evil";
  fs::create_directories(evil);
  test::write_text(evil / "secret.txt", "secret");
  fs::create_directory_symlink(evil, *workspace / "evil_link");

  const std::string link_name = "../" + evil.filename().string();
  struct Call {
    const char* id;
    const char* tool;
    json args;
    std::string refusal;
  };
  const std::string rejected = "is rejected. allowed roots";
  const Call calls[] = {
      {"c1", "_at_velquine_dot_core_colon_file_dot_write", {{"path", (evil / "new.txt").string()}, {"content", "x"}}, rejected},
      {"c2", "_at_velquine_dot_core_colon_file_dot_write", {{"path", "evil_link/new.txt"}, {"content", "x"}},
       "Error: path 'evil_link/new.txt' escapes the sandbox."},
      {"c3", "_at_velquine_dot_core_colon_file_dot_write", {{"path", "evil_link/secret.txt"}, {"content", "x"}},
       "Error: path 'evil_link/secret.txt' escapes the sandbox."},
      {"c4", "_at_velquine_dot_core_colon_file_dot_hash_read", {{"path", "evil_link/secret.txt"}},
       "Error: path 'evil_link/secret.txt' escapes the sandbox."},
      {"c6", "_at_velquine_dot_core_colon_file_dot_write", {{"path", link_name + "/new.txt"}, {"content", "x"}},
       "escapes the sandbox."},
      // Reading is another matter: every folder of the workspaces directory may be read by its absolute path.
      {"c7", "_at_velquine_dot_core_colon_file_dot_hash_read", {{"path", (evil / "secret.txt").string()}}, "| secret"},
  };
  std::vector<test::FakeToolCall> tool_calls;
  for (const Call& c : calls) tool_calls.push_back({c.id, c.tool, {c.args.dump()}});
  service.push_answer(test::FakeChatAnswer::calling(tool_calls));
  service.push_answer(test::FakeChatAnswer::streamed_text({"tried"}));
  ASSERT_EQ(send("reach next door").status, 200u);
  ASSERT_TRUE(test::wait_for_assistant(port, kContainToken, session_id, "tried").is_object()) << daemon.err();

  // What the tools answered, as the model got it back.
  const auto bodies = service.chat_bodies();
  ASSERT_GE(bodies.size(), 4u);
  const json last = json::parse(bodies.back());
  std::map<std::string, std::string> answers;
  for (const auto& m : last.at("messages"))
    if (m.value("role", "") == "tool") answers[m.value("tool_call_id", "")] = m.dump();
  for (const Call& c : calls) {
    ASSERT_TRUE(answers.count(c.id)) << c.id << " " << last.dump();
    EXPECT_NE(answers[c.id].find(c.refusal), std::string::npos) << c.id << ": " << answers[c.id];
  }
  // Next door is as it was.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(evil)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(test::read_text(evil / "secret.txt"), "secret");
}

}  // namespace
}  // namespace vq::app
