// The client transfers that run as blocking jobs (media requests and downloads, the browser
// bridge's actions) end when their awaiter gives up, not at their own time limits: a loopback
// upstream that trickles its answer sees the connection closed within a few seconds.
#include "client/electron_browser/electron_bridge.hpp"
#include "client/media/media_http.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/browser/browser_event_port.hpp"
#include "domain/event/event_publisher.hpp"
#include "support/given_up_transfer.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NoEvents final : public EventPublisher {
 public:
  void publish(DaemonEvent) override {}
};

rt::Task<void> media_request(std::string base) {
  media::MediaEndpoint endpoint{"openai-compatible", base + "/v1", "m", "sk-key", std::nullopt};
  auto sent = media::send_media_request(std::move(endpoint), "POST", base + "/slow", json{{"prompt", "p"}},
                                        media::MediaHttpSettings{}, {}, true);
  (void)co_await std::move(sent);
}

rt::Task<void> media_download(std::string base) {
  media::DownloadRequest request{base + "/slow", {media::ProxyChoice::Kind::none, {}}, true, std::nullopt};
  auto downloading = media::download_artifact(std::move(request), media::MediaHttpSettings{});
  (void)co_await std::move(downloading);
}

rt::Task<void> bridge_action(std::shared_ptr<browser::ElectronBrowserBridge> bridge) {
  auto posted = bridge->post_bridge_json("/slow", json::object());
  (void)co_await std::move(posted);
}

TEST(GivenUpTransfers, EndWithTheirAwaiter) {
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  test::LoopbackHttpServer server;
  test::trickle_at(server, "/slow");
  test::ScratchDir dir;
  test::write_text(dir.path() / "runtime" / "electron-browser.json", json{{"port", server.port()}}.dump());
  const std::string base = server.url("");
  auto bridge = std::make_shared<browser::ElectronBrowserBridge>(
      dir.path(), 1280, 720, std::make_shared<browser::BrowserEventPort>(std::make_shared<NoEvents>()));

  struct Row {
    const char* transfer;
    std::function<rt::Task<void>()> start;
  };
  const std::vector<Row> rows = {
      {"media request", [base] { return media_request(base); }},
      {"media download", [base] { return media_download(base); }},
      {"browser bridge action", [bridge] { return bridge_action(bridge); }},
  };
  for (const Row& row : rows) EXPECT_EQ(test::given_up_transfer_outcome(*runtime, server, row.start()), "") << row.transfer;
}

}  // namespace
}  // namespace vq
