// Black box: a project that holds FIFOs where the file tools expect files. A batch write, a patch
// and a read naming a FIFO, and a feedback whose workspace list is a FIFO, are each refused at
// once with a text that says what the path is; nothing is written, the FIFOs stay FIFOs, and
// another session's turn goes through afterwards (a call blocked on a FIFO would hold its
// thread and the turn for good).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "support/chat_answer.hpp"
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
constexpr const char* kSpecialFilesToken = "special-files-token";

std::optional<fs::path> workspace_holding(const fs::path& data_dir, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(data_dir))
    if (entry.path().filename() == name) return entry.path().parent_path();
  return std::nullopt;
}

TEST(SpecialFilesDaemon, FifosNamedToTheFileToolsAreRefusedAtOnceAndOtherSessionsGoOn) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer service;
  test::write_openai_driver_data_dir(data_dir, service.base_url());
  const json marker{{"path", "marker-7d21.txt"}, {"content", "here"}};
  service.push_answer(test::FakeChatAnswer::calling({{"call_m", test::wire_name("@velquine.core:file.write"), {marker.dump()}}}));
  service.push_answer(test::FakeChatAnswer::streamed_text({"marked"}));

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kSpecialFilesToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto new_session = [&] {
    const auto created = test::post_json(port, kSpecialFilesToken, "/api/rpc/session/chat/create", json::object());
    return json::parse(created.body, nullptr, false).value("sessionId", "");
  };
  const auto send = [&](const std::string& session_id, const std::string& text) {
    return test::post_json(port, kSpecialFilesToken, "/api/rpc/session/chat/send", json{{"sessionId", session_id}, {"content", text}});
  };
  const std::string first = new_session();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(send(first, "mark the workspace").status, 200u);
  ASSERT_TRUE(test::wait_for_assistant(port, kSpecialFilesToken, first, "marked").is_object()) << daemon.err();

  const auto workspace = workspace_holding(data_dir, "marker-7d21.txt");
  ASSERT_TRUE(workspace) << "the marker was not written";
  test::write_text(*workspace / "a.txt", "old a");
  ASSERT_EQ(::mkfifo((*workspace / "pipe").c_str(), 0600), 0);
  fs::create_directories(*workspace / "memory");
  const fs::path list = *workspace / "memory" / "capability_proposals.json";
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);

  struct Call {
    const char* id;
    const char* tool;
    json args;
    std::string refusal;
  };
  const json batch = json::array({{{"path", "a.txt"}, {"content", "new a"}}, {{"path", "pipe"}, {"content", "x"}}});
  const Call calls[] = {
      {"c1", "@velquine.core:file.write", {{"files", batch}},
       "Error: failed to back up 'pipe' (a FIFO, not a regular file)."},
      {"c2", "@velquine.core:file.hash_patch", {{"path", "pipe"}, {"old_text", "a"}, {"new_text", "b"}},
       "Error: 'pipe' is a FIFO, not a regular file."},
      {"c3", "@velquine.core:file.hash_read", {{"path", "pipe"}}, "Error: 'pipe' is a FIFO, not a regular file."},
      {"c4", "@velquine.core:feedback", {{"title", "t"}, {"problem", "p"}},
       "Feedback submission failed: capability_proposals.json is a FIFO, not a regular file"},
  };
  std::vector<test::FakeToolCall> tool_calls;
  for (const Call& c : calls) tool_calls.push_back({c.id, test::wire_name(c.tool), {c.args.dump()}});
  service.push_answer(test::FakeChatAnswer::calling(tool_calls));
  service.push_answer(test::FakeChatAnswer::streamed_text({"tried"}));
  ASSERT_EQ(send(first, "use the pipes").status, 200u);
  ASSERT_TRUE(test::wait_for_assistant(port, kSpecialFilesToken, first, "tried").is_object()) << daemon.err();

  // Another session is served as ever.
  service.push_answer(test::FakeChatAnswer::streamed_text({"still here"}));
  const std::string second = new_session();
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(send(second, "hello").status, 200u);
  ASSERT_TRUE(test::wait_for_assistant(port, kSpecialFilesToken, second, "still here").is_object()) << daemon.err();

  // What the tools answered, as the model got it back.
  const auto bodies = service.chat_bodies();
  json tried;
  for (const auto& body : bodies) {
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.dump().find("\"c4\"") != std::string::npos) tried = parsed;
  }
  ASSERT_TRUE(tried.is_object());
  std::map<std::string, std::string> answers;
  for (const auto& m : tried.at("messages"))
    if (m.value("role", "") == "tool") answers[m.value("tool_call_id", "")] = m.dump();
  for (const Call& c : calls) {
    ASSERT_TRUE(answers.count(c.id)) << c.id << " " << tried.dump();
    EXPECT_NE(answers[c.id].find(c.refusal), std::string::npos) << c.id << ": " << answers[c.id];
  }
  // Nothing was written and the FIFOs are untouched.
  EXPECT_EQ(test::read_text(*workspace / "a.txt"), "old a");
  EXPECT_TRUE(fs::is_fifo(*workspace / "pipe"));
  EXPECT_TRUE(fs::is_fifo(list));
  EXPECT_FALSE(fs::exists(data_dir / "core" / "capability_proposals.json"));
  for (const auto& e : fs::recursive_directory_iterator(*workspace))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

}  // namespace
}  // namespace vq::app
