// Black box: a fresh data directory gets the OpenAI-compatible driver that ships beside the
// daemon seeded and loaded at start, and a provider added through the API answers a chat turn
// with no install step. A second start over the same data directory leaves the installed copy
// as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
constexpr const char* kToken = "bundled-driver-token";

test::HttpAnswer post(std::uint16_t port, const std::string& path, const json& body) {
  return test::post_json(port, kToken, path, body);
}

std::string read_logs(const fs::path& data_dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir / "logs", ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

struct Daemon {
  Daemon(const fs::path& home, const fs::path& data_dir)
      : process({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                 {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", home.string()}},
                 home}) {
    port = test::wait_ready_port(process);
  }
  void stop() {
    process.send_signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(), 0) << process.err();
  }
  test::DaemonProcess process;
  std::uint16_t port = 0;
};

TEST(BundledDriver, SeededAtStartAndChatsThroughAnAddedProvider) {
  test::FakeOpenAiServer service;
  service.push_answer(test::FakeChatAnswer::streamed_text({"Hel", "lo"}));

  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  const fs::path installed = data_dir / "plugin" / "files" / "@velquine.openai-compatible";
  {
    Daemon daemon(dir.path(), data_dir);
    ASSERT_NE(daemon.port, 0) << daemon.process.err();
    EXPECT_TRUE(fs::is_regular_file(installed / "manifest.json"));
    EXPECT_TRUE(fs::is_regular_file(installed / "openai_compatible.wasm"));
    std::ifstream versions(data_dir / "plugin" / "plugin.json");
    json recorded = json::parse(versions, nullptr, false);
    EXPECT_TRUE(recorded["packages"]["@velquine.openai-compatible"].is_string()) << recorded.dump();

    // The provider and the text category, the way a client sets them up.
    const auto upserted = post(daemon.port, "/velquine.v1.HostService/UpsertProvider",
                               json{{"id", "local-llm"},
                                    {"name", "local-llm"},
                                    {"enabled", true},
                                    {"driverKey", "openai-compatible"},
                                    {"baseUrl", service.base_url()},
                                    {"accounts", json::array({json{{"id", "acc-1"}, {"key", "sk-test"}, {"enabled", true}}})}});
    ASSERT_EQ(upserted.status, 200u) << upserted.body;
    EXPECT_EQ(json::parse(upserted.body, nullptr, false).value("success", false), true) << upserted.body;
    const auto category = post(
        daemon.port, "/velquine.v1.HostService/SaveCategorySettings",
        json{{"category", "text"},
             {"defaultPrimary",
              {{"providerInstanceId", "local-llm"}, {"modelId", "fake-model"}, {"wireProtocol", "openai-compatible"}}}});
    ASSERT_EQ(category.status, 200u) << category.body;

    const auto created = post(daemon.port, "/api/rpc/session/chat/create", json::object());
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
    const auto sent = post(daemon.port, "/api/rpc/session/chat/send", json{{"sessionId", session_id}, {"content", "hi"}});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    const json assistant = test::wait_for_assistant(daemon.port, kToken, session_id, "Hello");
    EXPECT_EQ(assistant.value("status", ""), "completed") << assistant.dump();
    daemon.stop();
  }
  const std::string first_logs = read_logs(data_dir);
  EXPECT_THAT(first_logs,
              HasSubstr("seeded bundled driver extension extension=@velquine.openai-compatible version=0.1.0"));
  EXPECT_THAT(first_logs, HasSubstr("extension loaded extension=@velquine/openai-compatible tools=2"));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer sk-test");


  // A second start finds the installed copy current: nothing is seeded again.
  fs::remove_all(data_dir / "logs");
  {
    Daemon daemon(dir.path(), data_dir);
    ASSERT_NE(daemon.port, 0) << daemon.process.err();
    daemon.stop();
  }
  const std::string second_logs = read_logs(data_dir);
  EXPECT_THAT(second_logs, Not(HasSubstr("seeded bundled")));
  EXPECT_THAT(second_logs, HasSubstr("extension loaded extension=@velquine/openai-compatible tools=2"));
}

}  // namespace
}  // namespace vq::app
