// Black box: a plugin tool's media references hand the guest a file only from the folders the
// call may read. Through Connect RunTool the test guest that uploads its media handle sends a
// file of the space's workspace, and never one from outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kPluginMediaToken = "plugin-media-token";

TEST(PluginMediaFilesDaemon, AGuestUploadsOnlyFilesOfTheCallsWorkspace) {
  test::ScratchDir dir;
  const fs::path data_dir = fs::canonical(dir.path()) / "data";
  const fs::path package = data_dir / "plugin" / "files" / "@acme.up";
  test::write_text(package / "manifest.json",
                   json{{"id", "@acme/up"},
                        {"name", "Up"},
                        {"version", "1.0.0"},
                        {"permissions", {{"network", {{"allowedHosts", {"127.0.0.1"}}}}}},
                        {"tools", json::array({json{{"id", "up"}, {"name", "Up"}, {"type", "wasm"},
                                                    {"module_path", "http.wasm"}}})}}
                       .dump());
  fs::copy_file(fs::path(vq::test::source_dir()) / "tests/fixtures/plugins/http.wasm", package / "http.wasm");
  const fs::path secret = fs::canonical(dir.path()) / "secret.txt";
  test::write_text(secret, "outside-secret");
  const fs::path inside = data_dir / "workspaces" / "sp" / "inside.txt";
  test::write_text(inside, "inside-bytes");

  test::LoopbackHttpServer upstream;
  upstream.on("/upload", test::ScriptedResponse::whole(200, {}, "stored"));
  test::DaemonProcess daemon(test::DaemonProcess::Options{
      {"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
      {{"VELQUINE_AUTH_TOKEN", kPluginMediaToken}, {"HOME", dir.path().string()}},
      dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  // The guest posts its media handle 0 as a form part.
  const auto run = [&](const std::string& reference) {
    const json request{{"url", upstream.url("/upload")},
                       {"method", "POST"},
                       {"body", {{"multipart", json::array({json{{"name", "file"}, {"value", "media://0"}}})}}}};
    const json body{{"tool", "@acme.up:up"},
                    {"spaceId", "sp"},
                    {"arguments", {{"request", request}, {"input", {{"references", json::array({reference})}}}}}};
    return test::post_json(port, kPluginMediaToken, "/velquine.v1.HostService/RunTool", body);
  };

  const auto refused = run(secret.string());
  ASSERT_EQ(refused.status, 200u) << refused.body;
  EXPECT_NE(refused.body.find("media handle"), std::string::npos) << refused.body;
  EXPECT_TRUE(upstream.requests().empty()) << upstream.requests().front().body;
  EXPECT_EQ(test::read_text(secret), "outside-secret");

  const auto sent = run("inside.txt");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u) << sent.body;
  EXPECT_NE(requests[0].body.find("inside-bytes"), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[0].body.find("outside-secret"), std::string::npos);
}

}  // namespace
}  // namespace vq::app
