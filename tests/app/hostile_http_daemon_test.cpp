// Black box: requests a careless or hostile client sends to the real daemon. Oversized webhook
// bodies answered before they arrive, transfer codings the server cannot read, a settings write
// it cannot parse, and a flood of wrong webhook secrets from the real sender's own address. Every
// refusal is checked to have changed nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/raw_socket.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* kHostileToken = "hostile-http-token";
constexpr const char* kWebhookTooLargeText = R"("message":"[INVALID_ARGUMENT] webhook body exceeds 256 KiB")";

class HostileHttpDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_text(data_dir_ / "agents" / "agt_lead" / "agent.json", json{{"id", "agt_lead"}, {"name", "lead"}}.dump());
    // A model only where an accepted webhook post must start its turn: the others measure the
    // daemon and should not share it with the model's start-up work.
    if (with_model()) test::write_openai_driver_data_dir(data_dir_, model_.base_url());
    process_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kHostileToken}, {"HOME", dir_.path().string()}},
        dir_.path()});
    port_ = test::wait_ready_port(*process_);
    ASSERT_NE(port_, 0) << process_->err();
  }
  virtual bool with_model() const { return false; }
  void TearDown() override {
    process_->send_signal(SIGTERM);
    process_->wait_exit();
  }

  test::HttpAnswer post(const std::string& path, const json& body) const { return test::post_json(port_, kHostileToken, path, body); }
  test::HttpAnswer get(const std::string& target) const {
    return test::http_call(port_, {"GET", target, {{"authorization", std::string("Bearer ") + kHostileToken}}, ""});
  }
  // Sends `request` on a connection of its own, leaves it open for writing, and reads the answer
  // until the daemon closes (bounded); "" when nothing came.
  std::string exchange(const std::string& request) const {
    const int fd = test::open_and_send(port_, request);
    if (fd < 0) return {};
    std::string answer = test::read_until_closed(fd, 30s);
    ::close(fd);
    return answer;
  }

  // Sends `head`, then from another thread `piece` over and over until `total` bytes of it have
  // gone (or the daemon stops taking them) and `tail`; reads the answer until the daemon closes
  // (bounded). `closed`: whether it did.
  std::string feed(const std::string& head, const std::string& piece, std::size_t total, const std::string& tail,
                   bool* closed = nullptr, std::size_t* sent_out = nullptr) const {
    const int fd = test::open_and_send(port_, head);
    if (fd < 0) return {};
    std::atomic<std::size_t> sent{0};
    std::thread writer([&] {
      const auto put = [&](const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
          const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return false;
          at += static_cast<std::size_t>(n);
          sent += static_cast<std::size_t>(n);
        }
        return true;
      };
      for (std::size_t done = 0; done < total; done += piece.size())
        if (!put(piece.substr(0, std::min(piece.size(), total - done)))) return;
      put(tail);
    });
    std::string answer = test::read_until_closed(fd, 30s, closed);
    ::shutdown(fd, SHUT_RDWR);  // a writer still blocked ends
    writer.join();
    ::close(fd);
    if (sent_out) *sent_out = sent;
    return answer;
  }
  // The daemon's resident set in KiB.
  std::size_t rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
  }

  // A team with a lead and a webhook connector; sets hook_ and secret_.
  void make_webhook() {
    const auto team = post("/api/v1/teams/create", {{"title", "hooks"}});
    ASSERT_EQ(team.status, 200u) << team.body;
    team_ = json::parse(team.body)["id"];
    ASSERT_EQ(post("/api/v1/teams/member/add", {{"teamId", team_}, {"agentId", "agt_lead"}}).status, 200u);
    const auto made = post("/api/v1/teams/connectors/upsert",
                           {{"teamId", team_}, {"pluginId", "@velquine.webhook"}, {"name", "hook"}, {"capabilities", {"ingress"}}});
    ASSERT_EQ(made.status, 200u) << made.body;
    const json c = json::parse(made.body)["connector"];
    hook_ = c["id"];
    secret_ = c["webhookSecret"];
  }
  std::size_t events() const {
    const auto listed = get("/api/v1/teams/connectors/events?teamId=" + team_ + "&connectorId=" + hook_);
    return json::parse(listed.body)["events"].size();
  }
  test::HttpAnswer post_hook(const std::string& secret, const std::string& body, const std::string& delivery,
                             bool chunked = false) const {
    test::HttpCall call{"POST", "/api/v1/webhooks/" + hook_, {{"x-webhook-secret", secret}}, body, chunked};
    if (!delivery.empty()) call.headers.emplace_back("x-webhook-id", delivery);
    return test::http_call(port_, call);
  }
  std::size_t sessions() const {
    const auto listed = post("/api/rpc/session/chat/list", json::object());
    EXPECT_EQ(listed.status, 200u) << listed.body;
    return json::parse(listed.body).size();
  }

  test::ScratchDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  test::FakeOpenAiServer model_;
  std::unique_ptr<test::DaemonProcess> process_;
  std::uint16_t port_ = 0;
  std::string team_, hook_, secret_;
};

// The same daemon with a model, for the posts that must start their turn to be accepted.
class HostileWebhookDaemon : public HostileHttpDaemon {
 protected:
  bool with_model() const override { return true; }
};

// A webhook body over 256 KiB is refused from its declared length before any of it is sent, and
// a chunked one as soon as it passes the limit; the connector records nothing. 256 KiB is taken.
TEST_F(HostileWebhookDaemon, OversizedWebhookBodiesAreRefusedBeforeTheyArrive) {
  make_webhook();
  const std::string head = "POST /api/v1/webhooks/" + hook_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-webhook-secret: " + secret_ + "\r\n";
  struct Case {
    const char* name;
    std::string request;  // never the whole body: only an answer given at once arrives
  };
  const Case cases[] = {
      {"declared 10 MiB", head + "Content-Length: 10485760\r\n\r\n"},
      {"declared one byte over", head + "Content-Length: 262145\r\n\r\n" + std::string(1000, 'x')},
      {"one chunk of 1 MiB", head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(1000, 'x')},
      {"chunks passing the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n30000\r\n" + std::string(0x30000, 'x') + "\r\n20000\r\n"},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(c.request);
    EXPECT_EQ(test::status_of(answer), 400u) << c.name;
    EXPECT_NE(answer.find(kWebhookTooLargeText), std::string::npos) << c.name << ": " << answer.substr(0, 200);
    EXPECT_EQ(events(), 0u) << c.name;
  }
  const auto whole = post_hook(secret_, std::string(262'145, 'x'), "", true);
  EXPECT_EQ(whole.status, 400u);
  EXPECT_NE(whole.body.find(kWebhookTooLargeText), std::string::npos) << whole.body;
  EXPECT_EQ(events(), 0u);

  const auto taken = post_hook(secret_, std::string(262'144, 'x'), "at-the-limit");
  EXPECT_EQ(taken.status, 202u) << taken.body;
  EXPECT_EQ(events(), 1u);
}

// A body in a transfer coding the server cannot read is refused, never read as plain: no
// session is created. Ambiguous framing is refused the same way.
TEST_F(HostileHttpDaemon, UnreadableTransferCodingsCreateNothing) {
  const std::string head = std::string("POST /api/rpc/session/chat/create HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           "Authorization: Bearer " + kHostileToken + "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  const std::string body = R"({"title":"smuggled"})";
  const std::string chunked_body = "14\r\n" + body + "\r\n0\r\n\r\n";
  ASSERT_EQ(body.size(), 0x14u);
  struct Case {
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body, 501},
      {head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_body, 400},
      {head + "Transfer-Encoding: chunked\r\nContent-Length: 20\r\n\r\n" + chunked_body, 400},
      {head + "Transfer-Encoding: identity\r\nContent-Length: 20\r\n\r\n" + body, 400},
      {"POST /api/rpc/session/chat/create HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kHostileToken) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       400},
  };
  const std::size_t before = sessions();
  for (const Case& c : cases) {
    const std::string answer = exchange(c.request);
    EXPECT_EQ(test::status_of(answer), c.status) << c.request;
    EXPECT_EQ(sessions(), before);
  }
  // The same request in plain chunked coding is served.
  EXPECT_EQ(test::status_of(exchange(head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body)), 200u);
  EXPECT_EQ(sessions(), before + 1);
}

// A settings write whose body cannot be read (nested far too deep) is refused with a clear text;
// the settings file and what the settings read stay as they were.
TEST_F(HostileHttpDaemon, UnreadableSettingsWriteIsRefusedAndStoresNothing) {
  ASSERT_EQ(post("/api/rpc/space/settings/update", {{"toolPolicy", {{"yoloModeEnabled", false}}}}).status, 200u);
  const fs::path models = data_dir_ / "core" / "models.json";
  const auto file_text = [&] {
    std::ifstream in(models);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string before = file_text();
  ASSERT_FALSE(before.empty());
  const std::string read_before = post("/api/rpc/space/settings/get", json::object()).body;

  const std::string deep = R"({"toolPolicy":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}";
  const auto refused = test::http_call(port_, {"POST", "/api/rpc/space/settings/update",
                                               {{"authorization", std::string("Bearer ") + kHostileToken},
                                                {"content-type", "application/json"}},
                                               deep});
  EXPECT_EQ(refused.status, 400u);
  const json answer = json::parse(refused.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << refused.body.substr(0, 200);
  EXPECT_EQ(answer.value("error", std::string()).rfind("[INVALID_ARGUMENT] invalid settings request: ", 0), 0u)
      << refused.body;
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(post("/api/rpc/space/settings/get", json::object()).body, read_before);
}

// A chunked body's framing is bounded, not only its data: a chunk-size line that never ends (an
// endless extension, leading zeros or blanks) and a trailer section past 64 KiB are answered 4xx
// as soon as they pass their bounds, on a webhook route and on the health route alike, and the
// daemon holds none of it. Sent, each would be 16 MiB.
TEST_F(HostileHttpDaemon, ChunkFramingPastItsBoundsIsAnsweredAndNeverHeld) {
  const std::string webhook = "POST /api/v1/webhooks/nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kEndless = 16u << 20;
  std::string fields;
  while (fields.size() < 64 * 1024) fields += "X-Field-" + std::to_string(fields.size()) + ": v\r\n";
  struct Case {
    const char* name;
    std::string head;  // with the start of the body
    std::string piece;
    std::size_t total;
    std::string tail;
    unsigned status;
  };
  const Case cases[] = {
      {"endless extension", webhook + "1;e=", std::string(64 * 1024, 'e'), kEndless, "", 400},
      {"endless extension (health)", health + "1;e=", std::string(64 * 1024, 'e'), kEndless, "", 400},
      {"endless leading zeros", health + "0", std::string(64 * 1024, '0'), kEndless, "", 400},
      {"endless blanks", webhook + "1", std::string(64 * 1024, ' '), kEndless, "", 400},
      {"a size line of 5 KiB, then its end", webhook + "1;e=" + std::string(5 * 1024, 'e'), "\r\n", 2, "x\r\n0\r\n\r\n", 400},
      {"endless trailer field", webhook + "1\r\nx\r\n0\r\nX-Pad: ", std::string(64 * 1024, 'p'), kEndless, "", 431},
      {"endless trailer field (health)", health + "0\r\nX-Pad: ", std::string(64 * 1024, 'p'), kEndless, "", 431},
      {"a whole trailer field of 70 KB", webhook + "1\r\nx\r\n0\r\nX-Pad: ", std::string(70'000, 'p'), 70'000, "\r\n\r\n", 431},
      {"a trailer of many small fields", health + "0\r\n", fields, fields.size(), "\r\n", 431},
  };
  const std::size_t before = rss_kib();
  ASSERT_GT(before, 0u);
  for (const Case& c : cases) {
    bool closed = false;
    const std::string answer = feed(c.head, c.piece, c.total, c.tail, &closed);
    EXPECT_EQ(test::status_of(answer), c.status) << c.name << ": " << answer.substr(0, 200);
    EXPECT_TRUE(closed) << c.name;
  }
  // Nothing of what was sent is held: growth stays below even one case's 16 MiB. The margin is
  // for what the sanitizer's allocator and new pool threads take on a busy machine.
  EXPECT_LT(rss_kib(), before + 15 * 1024) << "KiB before: " << before;

  // Framing within its bounds is read as ever: an extension, and a trailer.
  const std::string fine = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           "3;name=value\r\nabc\r\n0\r\nX-Done: yes\r\n\r\n";
  EXPECT_EQ(test::status_of(exchange(fine)), 200u);
  EXPECT_EQ(get("/api/health").status, 200u);
}

// A body that stops advancing gives its connection back long before the whole-body time-out of
// 120 s: one that stalls after a few bytes, and one that trickles a byte every two seconds, are
// answered 408 and closed; the connector records nothing and the daemon answers on.
TEST_F(HostileHttpDaemon, StalledBodiesAreCutLongBeforeTheWholeBodyTimeOut) {
  make_webhook();
  const std::string head = "POST /api/v1/webhooks/" + hook_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-webhook-secret: " + secret_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"text\":";
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) stalled.push_back(test::open_and_send(port_, head));
  const int trickle = test::open_and_send(port_, head);
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop && ::send(trickle, " ", 1, MSG_NOSIGNAL) == 1)
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
  });
  for (int fd : stalled) {
    ASSERT_GE(fd, 0);
    bool closed = false;
    const std::string answer = test::read_until_closed(fd, 60s, &closed);
    EXPECT_EQ(test::status_of(answer), 408u) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  bool closed = false;
  const std::string answer = test::read_until_closed(trickle, 60s, &closed);
  stop = true;
  trickler.join();
  ::close(trickle);
  EXPECT_EQ(test::status_of(answer), 408u) << answer.substr(0, 200);
  EXPECT_TRUE(closed);
  // Far sooner than the whole-body time-out (a bound for correctness, not a speed measure).
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(get("/api/health").status, 200u);
}

// A request refused from its head (no token) has its body read off and dropped, so a client
// that sends its whole 10 MB upload before reading gets the 401 instead of a broken pipe; the
// refused request creates nothing.
TEST_F(HostileHttpDaemon, BodyOfARequestRefusedForItsTokenIsDrainedSoTheAnswerArrives) {
  const std::string before = get("/api/v1/teams").body;
  constexpr std::size_t kUpload = 10u << 20;  // within the REST body limit: only the token is missing
  const std::string head = "POST /api/v1/teams/create HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kUpload) + "\r\n\r\n";
  // All of it is sent before the answer is read, as a simple client does.
  const int fd = test::open_and_send(port_, head);
  ASSERT_GE(fd, 0);
  const std::string piece(1 << 20, ' ');
  std::size_t sent = 0;
  while (sent < kUpload) {
    const auto n = ::send(fd, piece.data(), std::min(piece.size(), kUpload - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::string answer = test::read_until_closed(fd, 30s);
  ::close(fd);
  EXPECT_EQ(sent, kUpload) << "the daemon stopped taking the body";
  EXPECT_EQ(test::status_of(answer), 401u) << answer.substr(0, 200);
  EXPECT_EQ(get("/api/v1/teams").body, before);
}

// A whole-settings save whose body is no settings document is refused; every settings file stays
// byte for byte. A JSON object is still saved whole, and the extension versions stay current.
TEST_F(HostileHttpDaemon, SaveSpaceSettingsRefusesWhatIsNoSettingsDocument) {
  ASSERT_EQ(post("/api/rpc/space/settings/update", {{"toolPolicy", {{"disabledTools", {"@velquine.core:shell.run"}}}}}).status,
            200u);
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(data_dir_ / "core"))
      if (e.is_regular_file()) files[e.path().string()] = test::read_text(e.path());
    return files;
  };
  const auto before = snapshot();
  ASSERT_NE(before.count((data_dir_ / "core" / "models.json").string()), 0u);
  const auto save = [&](const std::string& body) {
    return test::http_call(port_, {"POST", "/velquine.v1.HostService/SaveSpaceSettings",
                                   {{"authorization", std::string("Bearer ") + kHostileToken},
                                    {"content-type", "application/json"}},
                                   body});
  };
  const std::string bodies[] = {"",
                                "null",
                                "[]",
                                "123",
                                R"("text")",
                                "true",
                                R"({"settingsJson":"[]"})",
                                R"({"settingsJson":"not json"})",
                                R"({"settings":"null"})",
                                R"({"settings_json":"7"})"};
  for (const std::string& body : bodies) {
    const auto refused = save(body);
    EXPECT_EQ(refused.status, 400u) << body << ": " << refused.body;
    const json answer = json::parse(refused.body, nullptr, false);
    EXPECT_EQ(answer.is_object() ? answer.value("message", std::string()).rfind("[INVALID_ARGUMENT] ", 0) : 1u, 0u)
        << body << ": " << refused.body;
    EXPECT_EQ(snapshot(), before) << body;
  }

  const fs::path plugin_json = data_dir_ / "plugin" / "plugin.json";
  const std::string versions = test::read_text(plugin_json);
  ASSERT_FALSE(json::parse(versions)["packages"].empty()) << versions;
  const auto saved = save(R"({"settingsJson":"{\"categories\":{\"chat\":{\"defaultModel\":\"m-1\"}}}"})");
  EXPECT_EQ(saved.status, 200u) << saved.body;
  const json models = json::parse(test::read_text(data_dir_ / "core" / "models.json"), nullptr, false);
  EXPECT_EQ(models["categories"]["chat"]["defaultModel"], "m-1") << models.dump();
  // The document names no extension versions: the installed extensions' versions stay.
  EXPECT_EQ(test::read_text(plugin_json), versions);

  // A version an install recorded (dotted id) after a save wrote the slashed key is the one shown
  // and the one the next save keeps.
  test::write_text(plugin_json, R"({"packages":{"@org/tool":"1.0.0","@org.tool":"1.1.0"}})");
  const json shown = json::parse(post("/api/rpc/space/settings/get", json::object()).body, nullptr, false);
  EXPECT_EQ(shown["extensionVersions"], (json{{"@org/tool", "1.1.0"}})) << shown.dump();
  ASSERT_EQ(post("/api/rpc/space/settings/update", {{"toolPolicy", json::object()}}).status, 200u);
  EXPECT_EQ(json::parse(test::read_text(plugin_json))["packages"], (json{{"@org/tool", "1.1.0"}}));
}

// Every sender behind a local tunnel arrives from 127.0.0.1: a flood of wrong secrets from there
// is refused cheaply, but the right secret from the same address is always heard.
TEST_F(HostileWebhookDaemon, WrongSecretFloodNeverLocksOutTheRightSecret) {
  make_webhook();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(post_hook("guess-" + std::to_string(i), R"({"text":"x"})", "").status, 404u) << i;
  }
  EXPECT_EQ(post_hook("guess-more", R"({"text":"x"})", "").status, 429u);
  EXPECT_EQ(events(), 0u);
  const auto heard = post_hook(secret_, R"({"text":"deploy done"})", "d-1");
  EXPECT_EQ(heard.status, 202u) << heard.body;
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(post_hook("guess-after", R"({"text":"x"})", "d-2").status, 429u);
  EXPECT_EQ(post_hook(secret_ + "x", R"({"text":"x"})", "d-3").status, 429u);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(post_hook(secret_, R"({"text":"second"})", "d-4").status, 202u);
  EXPECT_EQ(events(), 2u);

  // A connector made while the flood goes on is heard at once from that address too.
  const auto made = post("/api/v1/teams/connectors/upsert",
                         {{"teamId", team_}, {"pluginId", "@velquine.webhook"}, {"name", "hook 2"}, {"capabilities", {"ingress"}}});
  ASSERT_EQ(made.status, 200u) << made.body;
  const json second = json::parse(made.body)["connector"];
  hook_ = second["id"];
  EXPECT_EQ(post_hook("guess-new", R"({"text":"x"})", "").status, 429u);
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(post_hook(second["webhookSecret"], R"({"text":"first of the new one"})", "").status, 202u);
  EXPECT_EQ(events(), 1u);
}

}  // namespace
}  // namespace vq::app
