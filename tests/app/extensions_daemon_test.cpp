// Black box: the daemon loads the installed extensions when it starts and lists, unloads and
// reloads them through the extension RPCs.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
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

  EXPECT_EQ(call(port, "UnloadExtension", json{{"id", "@acme/echo"}})["success"], true);
  EXPECT_EQ(echo_of(call(port, "ListExtensions", json::object()))["active"], false);

  const json loaded = call(port, "LoadExtension", json{{"id", "@acme/echo"}});
  EXPECT_EQ(loaded["record"]["loaded_tools"], json::array({"@acme.echo:echo"}));

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
