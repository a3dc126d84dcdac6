// Black box: the daemon loads the installed extensions when it starts and lists, unloads and
// reloads them through the extension RPCs; an unload by a coordinate of another version is refused.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
constexpr const char* kToken = "ext-token-1";
constexpr std::string_view kReady = "VELQUINE_DAEMON_READY http://";

json call(std::uint16_t port, const std::string& method, const json& body) {
  const test::HttpAnswer a = test::http_call(
      port, {"POST", "/velquine.v1.HostService/" + method,
             {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}}, body.dump()});
  EXPECT_EQ(a.status, 200u) << method << ": " << a.body;
  return json::parse(a.body, nullptr, false);
}

TEST(ExtensionsDaemon, InstalledExtensionsAreLoadedAtStart) {
  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  const auto ext = data_dir / "plugin" / "files" / "@acme.echo";
  test::write_text(ext / "manifest.json",
                   json{{"id", "@acme/echo"},
                        {"name", "Echo"},
                        {"version", "1.0.0"},
                        {"tools", json::array({json{{"id", "echo"}, {"name", "Echo"}, {"type", "cli"}, {"command", "cat"}}})}}
                       .dump());
  test::write_text(data_dir / "plugin" / "files" / "@acme.broken" / "manifest.json",
                   R"({"id": "@acme/broken", "version": "1.0.0"})");

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              {}});
  const auto line = daemon.wait_for_line(kReady);
  ASSERT_TRUE(line) << daemon.err();
  const std::string addr = line->substr(kReady.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  // Besides @acme/echo, only the driver that ships with the daemon (seeded at start) is loaded.
  auto echo_of = [](const json& listed) {
    json ids = json::array();
    json echo;
    for (const json& e : listed["extensions"]) {
      ids.push_back(e["id"]);
      if (e["id"] == "@acme/echo") echo = e;
    }
    EXPECT_EQ(ids, json::array({"@acme/echo", "@velquine/openai-compatible"})) << listed.dump();
    return echo;
  };
  EXPECT_EQ(echo_of(call(port, "ListExtensions", json::object()))["active"], true);

  // An unload naming a version that is not the loaded one unloads nothing.
  const test::HttpAnswer wrong_version =
      test::post_json(port, kToken, "/api/v1/extensions/unload", json{{"id", "@acme/echo@9.9.9"}});
  EXPECT_EQ(wrong_version.status, 400u);
  EXPECT_EQ(json::parse(wrong_version.body, nullptr, false),
            json({{"error", "Failed to unload extension '@acme/echo@9.9.9': Extension '@acme/echo@9.9.9' is not loaded"}}));
  EXPECT_EQ(echo_of(call(port, "ListExtensions", json::object()))["active"], true);

  EXPECT_EQ(call(port, "UnloadExtension", json{{"id", "@acme/echo"}})["success"], true);
  EXPECT_EQ(echo_of(call(port, "ListExtensions", json::object()))["active"], false);

  const json loaded = call(port, "LoadExtension", json{{"id", "@acme/echo"}});
  EXPECT_EQ(loaded["record"]["loaded_tools"], json::array({"@acme.echo:echo"}));

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A renderer may call a tool that only a provider driver uses (its discover tool): the space's
// tools do not offer it, so it runs through the extension loader's own registry, under the
// configured tool limit like every other tool (1.5 s here, plus the 1 s grace).
TEST(ExtensionsDaemon, ARendererFallbackRunsUnderTheConfiguredToolLimit) {
  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  const auto ext = data_dir / "plugin" / "files" / "@acme.rend";
  test::write_text(
      ext / "manifest.json",
      json{{"id", "@acme/rend"},
           {"name", "Renderer"},
           {"version", "1.0.0"},
           {"tools", json::array({json{{"id", "slow"}, {"name", "Slow"}, {"type", "cli"}, {"command", "slow.sh"}}})},
           {"providerDrivers", json::array({json{{"id", "rend-driver"},
                                                 {"driverKey", "rend-driver"},
                                                 {"name", "Rend"},
                                                 {"defaultProtocols", json::array({"openai-chat"})},
                                                 {"discoverTool", "slow"}}})},
           {"renderers", json::array({json{{"id", "panel"},
                                           {"title", "Panel"},
                                           {"surface", "sandbox-frame"},
                                           {"placements", {"sidebar"}},
                                           {"entry", "ui/index.html"},
                                           {"allowedTools", {"@acme.rend:slow"}}}})}}
          .dump());
  test::write_text(ext / "ui" / "index.html", "<p>panel</p>");
  test::write_text(ext / "slow.sh", "#!/bin/sh\ncat >/dev/null\nsleep 3\necho done\n");
  std::filesystem::permissions(ext / "slow.sh", std::filesystem::perms::owner_all);

  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken},
                               {"HOME", dir.path().string()},
                               {"VELQUINE_TOOL_TIMEOUT_MS", "1500"}},
                              {}});
  const auto line = daemon.wait_for_line(kReady);
  ASSERT_TRUE(line) << daemon.err();
  const std::string addr = line->substr(kReady.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  const test::HttpAnswer a = test::http_call(
      port, {"POST", "/api/v1/plugins/@acme.rend/renderers/panel/invoke",
             {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
             json{{"toolName", "@acme.rend:slow"}}.dump()});
  ASSERT_EQ(a.status, 200u) << a.body;
  const json answer = json::parse(a.body, nullptr, false);
  EXPECT_EQ(answer["success"], false) << a.body;
  EXPECT_EQ(answer["errorMessage"], "Error: Tool '@acme.rend:slow' exceeded the 2.5s execution limit and was aborted.");
  EXPECT_EQ(answer["output"], (json{{"timed_out", true}, {"timeout_ms", 2500}}));

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
