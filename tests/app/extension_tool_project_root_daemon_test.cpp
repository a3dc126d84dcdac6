// Black box: an extension's command tool runs in the project of its call, never in its own
// installed folder. Called by a project's turn it starts in that project's workspace, with
// VELQUINE_PROJECT_ROOT naming it, and what it writes by a relative path lands there; called
// directly (Connect RunTool, RPC tool/execution/run) it does the same in the space's workspace.
#include <gmock/gmock.h>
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
constexpr const char* kProjectRootToken = "project-root-token";
constexpr const char* kWhereTool = "@acme.where:where";

// Where the tool says it ran, as its JSON output.
json where_reported(const std::string& text) { return json::parse(text, nullptr, false); }

class ExtensionToolProjectRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fs::canonical(dir_.path()) / "data";
    test::write_openai_driver_data_dir(data_dir_, model_.base_url());
    // The tool declares a working directory of its own; a call with a project runs elsewhere.
    package_ = data_dir_ / "plugin" / "files" / "@acme.where";
    test::write_text(package_ / "manifest.json",
                     json{{"id", "@acme/where"},
                          {"name", "Where"},
                          {"version", "1.0.0"},
                          {"tools", json::array({json{{"id", "where"},
                                                      {"name", "Where"},
                                                      {"type", "cli"},
                                                      {"command", "where.sh"},
                                                      {"working_dir", "work"}}})}}
                         .dump());
    test::write_text(package_ / "where.sh",
                     "#!/bin/sh\necho written > where.txt\n"
                     "printf '{\"cwd\":\"%s\",\"root\":\"%s\"}' \"$(pwd -P)\" \"$VELQUINE_PROJECT_ROOT\"\n");
    fs::permissions(package_ / "where.sh", fs::perms::owner_all);
    fs::create_directories(package_ / "work");

    daemon_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kProjectRootToken}, {"HOME", dir_.path().string()}},
        dir_.path()});
    port_ = test::wait_ready_port(*daemon_);
    ASSERT_NE(port_, 0) << daemon_->err();
  }

  // The folder the tool reported, checked against `expected`: its working directory and project
  // root are that folder, its relative write is there, and nothing was written in the package.
  void expect_ran_in(const json& where, const fs::path& expected, const std::string& label) {
    ASSERT_TRUE(where.is_object()) << label << ": " << where.dump();
    EXPECT_EQ(where.value("cwd", ""), fs::canonical(expected).string()) << label;
    EXPECT_EQ(fs::weakly_canonical(where.value("root", "")), fs::canonical(expected)) << label;
    EXPECT_TRUE(fs::exists(expected / "where.txt")) << label;
    for (const auto& entry : fs::recursive_directory_iterator(package_))
      EXPECT_NE(entry.path().filename(), "where.txt") << label << ": " << entry.path();
  }

  // Runs a turn of a new session of `project` in which the model calls the tool; the tool's
  // output as the model got it back (the data of the call's task record).
  json turn_result(const std::string& project) {
    model_.push_answer(test::FakeChatAnswer::calling({{"call_where", "_at_acme_dot_where_colon_where", {"{}"}}}));
    model_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
    const std::size_t before = model_.chat_bodies().size();
    const auto created =
        test::post_json(port_, kProjectRootToken, "/api/rpc/session/chat/create", json{{"projectId", project}});
    const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
    EXPECT_FALSE(session_id.empty()) << created.body;
    const auto sent = test::post_json(port_, kProjectRootToken, "/api/rpc/session/chat/send",
                                      json{{"sessionId", session_id}, {"content", "where are you?"}});
    EXPECT_EQ(sent.status, 200u) << sent.body;
    test::wait_for_assistant(port_, kProjectRootToken, session_id, "done");
    const auto bodies = model_.chat_bodies();
    if (bodies.size() != before + 2) {
      ADD_FAILURE() << "model requests: " << bodies.size() - before << "; " << daemon_->err();
      return nullptr;
    }
    const json last = json::parse(bodies.back()).at("messages").back();
    EXPECT_EQ(last.value("role", ""), "tool") << last.dump();
    return where_reported(last.value("content", "")).value("data", json());
  }

  test::ScratchDir dir_;
  fs::path data_dir_;
  fs::path package_;
  test::FakeOpenAiServer model_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(ExtensionToolProjectRoot, ATurnRunsTheToolInItsProject) {
  // Two projects in turn: the tool set kept between turns never runs one project's call in the
  // other's folder.
  for (const std::string project : {"proj-a", "proj-b", "proj-a"}) {
    const fs::path folder = data_dir_ / "workspaces" / project;
    fs::remove(folder / "where.txt");
    expect_ran_in(turn_result(project), folder, project);
  }
}

TEST_F(ExtensionToolProjectRoot, ADirectRunUsesTheSpacesWorkspace) {
  struct Case {
    std::string label;
    std::string target;
    json space;  // null: no space named
    fs::path expected;
  };
  const std::vector<Case> cases{
      {"Connect with a space", "/velquine.v1.HostService/RunTool", "sp-one", data_dir_ / "workspaces" / "sp-one"},
      {"RPC with a space", "/api/rpc/tool/execution/run", "sp-two", data_dir_ / "workspaces" / "sp-two"},
      {"RPC without a space", "/api/rpc/tool/execution/run", nullptr, data_dir_ / "workspaces" / "default"}};
  for (const Case& c : cases) {
    json body{{"tool", kWhereTool}, {"arguments", json::object()}};
    if (!c.space.is_null()) body["spaceId"] = c.space;
    const auto ran = test::post_json(port_, kProjectRootToken, c.target, body);
    ASSERT_EQ(ran.status, 200u) << c.label << ": " << ran.body;
    const json answer = json::parse(ran.body, nullptr, false);
    ASSERT_EQ(answer.value("success", false), true) << c.label << ": " << ran.body;
    const json where = answer.contains("outputJson") ? where_reported(answer["outputJson"].get<std::string>())
                                                     : answer.value("output", json());
    expect_ran_in(where, c.expected, c.label);
  }
}

}  // namespace
}  // namespace vq::app
