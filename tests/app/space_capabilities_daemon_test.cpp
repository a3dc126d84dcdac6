// Black box: the desktop asks the real daemon what the agents of a space can use, over Connect
// and over REST.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "capabilities-token";

const json* find_by(const json& list, const char* key, const std::string& value) {
  for (const auto& item : list)
    if (item.value(key, "") == value) return &item;
  return nullptr;
}

TEST(SpaceCapabilitiesDaemon, ProvidersDriversExtensionsToolsAndMcpServersOfASpace) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::write_openai_driver_data_dir(data_dir, "http://127.0.0.1:9/v1");
  // Its model list as a user may write it: an object's id is its first member that is a text.
  const fs::path provider_config = data_dir / "plugin" / "datas" / "@velquine.core" / "config.json";
  json provider_doc = json::parse(test::read_text(provider_config));
  provider_doc["providers"][0]["models"] = json::array({"m1", json{{"id", 5}, {"modelId", "m2"}}});
  test::write_text(provider_config, provider_doc.dump());
  test::write_text(data_dir / "mcp_servers.json",
                   json{{"schemaVersion", 1}, {"servers", {{{"name", "notes"}, {"command", "notes-server"}}}}}.dump());
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  const auto answer = test::post_json(port, kToken, "/velquine.v1.HostService/GetSpaceCapabilities",
                                      json{{"spaceId", "space_1"}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json caps = json::parse(answer.body);
  // The four members, the snapshot only under its own key.
  std::vector<std::string> keys;
  for (const auto& [key, value] : caps.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"categories", "models", "providers", "snapshot"})) << answer.body;
  EXPECT_EQ(caps["categories"], json({"providers", "models", "skills", "mcp", "events", "tools"}));
  ASSERT_TRUE(caps["snapshot"].is_object());
  EXPECT_EQ(caps["snapshot"]["spaceId"], "space_1");

  // The configured provider, ready with its (masked) key.
  const json* provider = find_by(caps["providers"], "id", "local-llm");
  ASSERT_NE(provider, nullptr) << caps["providers"].dump();
  EXPECT_EQ((*provider)["status"], "ready");
  EXPECT_EQ((*provider)["models"], json({"m1", "m2"}));
  EXPECT_NE(find_by(caps["models"], "id", "local-llm:m2"), nullptr) << caps["models"].dump();
  EXPECT_EQ(caps["snapshot"]["modelProviders"], caps["snapshot"]["providers"]);
  EXPECT_NE(find_by(caps["snapshot"]["providerDrivers"], "driverKey", "openai-compatible"), nullptr)
      << caps["snapshot"]["providerDrivers"].dump();
  // The installed driver extension, active; extensions are listed by id.
  const json& extensions = caps["snapshot"]["extensions"];
  ASSERT_NE(find_by(extensions, "id", "@velquine/openai-compatible"), nullptr) << extensions.dump();
  EXPECT_EQ((*find_by(extensions, "id", "@velquine/openai-compatible"))["isActive"], true);
  for (std::size_t i = 1; i < extensions.size(); ++i)
    EXPECT_LT(extensions[i - 1]["id"].get<std::string>(), extensions[i]["id"].get<std::string>());
  // The core tools of the space's scope, and the configured MCP server.
  const json* shell = find_by(caps["snapshot"]["tools"], "name", "@velquine.core:shell.run");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ((*shell)["category"], "system");
  EXPECT_EQ((*shell)["sandboxed"], true);
  const json* notes = find_by(caps["snapshot"]["mcpServers"], "name", "notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ((*notes)["command"], "notes-server");
  EXPECT_EQ(caps["snapshot"]["spaceMemories"]["totalCount"], 0);

  // The REST forms answer the bare snapshot; a blank space is the default one.
  const std::pair<const char*, const char*> routes[] = {{"/api/v1/spaces/space_2/capabilities", "space_2"},
                                                        {"/api/v1/spaces/%20/capabilities", "default"},
                                                        {"/api/v1/spaces/capabilities", "default"},
                                                        {"/api/rpc/space/capabilities/get", "default"}};
  for (const auto& [target, space] : routes) {
    const auto rest =
        test::http_call(port, {"GET", target, {{"authorization", std::string("Bearer ") + kToken}}, ""});
    ASSERT_EQ(rest.status, 200u) << target << " " << rest.body;
    const json snapshot = json::parse(rest.body);
    EXPECT_EQ(snapshot["spaceId"], space) << target;
    EXPECT_FALSE(snapshot.contains("snapshot")) << target;
    EXPECT_EQ(snapshot["providers"], caps["snapshot"]["providers"]) << target;
    EXPECT_EQ(test::http_call(port, {"GET", target, {}, ""}).status, 401u) << target;
  }
}

TEST(SpaceCapabilitiesDaemon, ListingASpacesToolsMakesNoFolder) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const std::vector<std::pair<std::string, std::string>> auth{{"authorization", std::string("Bearer ") + kToken}};

  // A snapshot and a tool listing of spaces no one made still list the core tools, and leave
  // no agent or named workspace behind.
  const auto snapshot = test::http_call(port, {"GET", "/api/v1/spaces/agt_ghost/capabilities", auth, ""});
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  EXPECT_NE(find_by(json::parse(snapshot.body)["tools"], "name", "@velquine.core:shell.run"), nullptr);
  const auto named = test::post_json(port, kToken, "/velquine.v1.HostService/GetSpaceCapabilities",
                                     json{{"spaceId", "space_ghost"}});
  ASSERT_EQ(named.status, 200u) << named.body;
  const auto listed =
      test::post_json(port, kToken, "/velquine.v1.HostService/ListTools", json{{"spaceId", "agt_ghost_two"}});
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_NE(find_by(json::parse(listed.body)["tools"], "name", "@velquine.core:shell.run"), nullptr);
  for (const char* made : {"agents/agt_ghost", "agents/agt_ghost_two", "workspaces/space_ghost"})
    EXPECT_FALSE(fs::exists(data_dir / made)) << made;
}

}  // namespace
}  // namespace vq::app
