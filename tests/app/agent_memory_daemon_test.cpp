// Black box: agent memories through Connect. Any agent id that is one plain path segment keeps
// memories; an id that would reach a folder outside the agents folder is refused and leaves
// nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"

namespace vq::app::agent_memory {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "agent-memory-token";

TEST(AgentMemoryDaemon, AnyPlainSegmentIsAnAgentAndNothingLeavesTheAgentsFolder) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto save = [&](const std::string& agent) {
    return test::post_json(port, kToken, "/velquine.v1.HostService/SaveAgentMemory",
                           json{{"agentId", agent}, {"tier", "semantic"}, {"content", "likes tea"}});
  };
  for (const std::string agent : {"foo", "my-agent"}) {
    const auto saved = save(agent);
    ASSERT_EQ(saved.status, 200u) << agent << ": " << saved.body;
    EXPECT_EQ(json::parse(saved.body, nullptr, false)["item"].value("content", ""), "likes tea");
    EXPECT_TRUE(fs::is_regular_file(data_dir / "agents" / agent / "memory.db")) << agent;
  }
  for (const std::string agent : {"", ".", "..", "../escape", "a/b"}) {
    const auto refused = save(agent);
    EXPECT_EQ(refused.status, 400u) << agent << ": " << refused.body;
    EXPECT_EQ(json::parse(refused.body, nullptr, false).value("message", ""),
              "[INVALID_ARGUMENT] invalid path segment '" + agent + "'");
  }
  EXPECT_FALSE(fs::exists(data_dir / "escape"));
  EXPECT_FALSE(fs::exists(data_dir / "agents" / "a"));
  EXPECT_FALSE(fs::exists(data_dir / "memory.db"));
}

}  // namespace
}  // namespace vq::app::agent_memory
