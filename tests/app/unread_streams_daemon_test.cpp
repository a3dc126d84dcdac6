// Black box: streamed answers whose client does not read them, or reads slowly. Event streams
// opened and never read (over HTTP/1.1 with a small receive buffer, over HTTP/2 on a connection
// never read, the event WebSocket) while turns stream long replies are ended by the daemon; a
// client that reads gets every event, however slowly it reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "support/chat_answer.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/h2_frames.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/raw_socket.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app::unread_streams {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace h2 = vq::test::h2;

constexpr const char* kToken = "unread-streams-token";
constexpr int kDeltas = 100;
constexpr std::size_t kDeltaChars = 2000;

// The text of delta `i` of answer `answer`, `chars` long: distinct everywhere, so that each can
// be found.
std::string delta_text(int answer, int i, std::size_t chars = kDeltaChars) {
  std::string head = "a" + std::to_string(answer) + "d" + std::to_string(i) + " ";
  return head + std::string(chars - head.size(), 'x');
}

// A turn far larger than what a slow reader takes in the send-stall time: kBigDeltas deltas of
// kBigChars characters each.
constexpr int kBigDeltas = 200;
constexpr std::size_t kBigChars = 10'000;
test::FakeChatAnswer big_answer(int deltas = kBigDeltas) {
  std::vector<std::string> pieces;
  for (int i = 0; i < deltas; ++i) pieces.push_back(delta_text(0, i, kBigChars));
  return test::FakeChatAnswer::streamed_text(std::move(pieces));
}

// A connection with a receive buffer as small as the system allows that has sent `bytes` and
// will never read; -1 when it failed.
int open_unread(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits (30 s at most) until the stream on `fd`, which the test never reads, has sent its
// greeting ("connected"): it is subscribed from then on. Looks without taking anything.
bool greeted(int fd) {
  for (int i = 0; i < 600; ++i) {
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("connected") != std::string_view::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The body of a chunked HTTP/1.1 answer (its head skipped), as far as it came.
std::string dechunk(const std::string& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  std::string body;
  if (at == std::string::npos) return body;
  at += 4;
  for (;;) {
    const std::size_t line_end = answer.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
    if (size == 0 || line_end + 2 + size > answer.size()) break;
    body.append(answer, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return body;
}

// The JSON messages of a Connect stream body, in order (the end frame left out).
std::vector<json> connect_messages(const std::string& body) {
  std::vector<json> out;
  for (std::size_t at = 0; at + 5 <= body.size();) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < 5; ++i) n = (n << 8) | std::uint8_t(body[at + i]);
    if (at + 5 + n > body.size()) break;
    if (body[at] == 0) out.push_back(json::parse(body.substr(at + 5, n), nullptr, false));
    at += 5 + n;
  }
  return out;
}

// Reads a connection on a thread of its own until it closes or the reader is stopped.
class BackgroundReader {
 public:
  explicit BackgroundReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~BackgroundReader() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  void run() {
    while (!stop_) {
      bool closed = false;
      std::string got = test::read_until_closed(fd_, 200ms, &closed);
      std::lock_guard lock(mu_);
      bytes_ += got;
      if (closed) {
        closed_ = true;
        break;
      }
    }
  }
  int fd_;
  mutable std::mutex mu_;
  std::string bytes_;
  bool closed_ = false;

 public:
  // True once the daemon closed the connection.
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string stream_events_request() {
  return std::string("POST /velquine.v1.HostService/StreamEvents HTTP/1.1\r\nhost: 127.0.0.1\r\n") +
         "content-type: application/json\r\nx-auth-token: " + kToken + "\r\ncontent-length: 2\r\n\r\n{}";
}

std::string chat_stream_target(const std::string& session, const std::string& content) {
  return "/api/rpc/session/chat/stream?sessionId=" + session + "&content=" + content;
}

class UnreadStreamsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_openai_driver_data_dir(data_dir_, model_.base_url());
    process_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir_.path().string()}},
        dir_.path()});
    port_ = test::wait_ready_port(*process_);
    ASSERT_NE(port_, 0) << process_->err();
  }
  void TearDown() override {
    process_->send_signal(SIGTERM);
    process_->wait_exit();
  }
  // Scripts `n` answers of kDeltas deltas of kDeltaChars characters, numbered from `first`.
  void script_answers(int first, int n) {
    for (int a = first; a < first + n; ++a) {
      std::vector<std::string> pieces;
      for (int i = 0; i < kDeltas; ++i) pieces.push_back(delta_text(a, i));
      model_.push_answer(test::FakeChatAnswer::streamed_text(std::move(pieces)));
    }
  }
  std::string new_session() const {
    const auto made = test::post_json(port_, kToken, "/api/rpc/session/chat/create", json::object());
    return json::parse(made.body, nullptr, false).value("sessionId", "");
  }
  test::HttpAnswer get(const std::string& target) const {
    return test::http_call(port_, {"GET", target, {{"authorization", std::string("Bearer ") + kToken}}, ""});
  }

  test::ScratchDir dir_;
  std::filesystem::path data_dir_ = dir_.path() / "data";
  test::FakeOpenAiServer model_;
  std::unique_ptr<test::DaemonProcess> process_;
  std::uint16_t port_ = 0;
};

// Five streams nobody reads while turns stream long replies: an event stream and a chat stream
// over HTTP/1.1, each on an HTTP/2 connection never read, and an event stream on an HTTP/2
// connection that reads but never grants window. Each is ended by the daemon (closed, reset or
// sent GOAWAY) instead of being held open, while a client that reads gets every delta of every
// turn, in order, and the chat streams that are read end with their turns.
TEST_F(UnreadStreamsDaemon, StreamsNobodyReadsAreEndedWhileReadersGetEveryEvent) {
  constexpr int kReadTurns = 6;  // two sessions, three turns each, through chat streams that are read
  constexpr int kUnreadTurns = 2;  // the turns of the two chat streams nobody reads
  script_answers(0, kReadTurns + kUnreadTurns);
  const std::string first = new_session(), second = new_session(), third = new_session(), fourth = new_session();
  ASSERT_FALSE(first.empty() || second.empty() || third.empty() || fourth.empty());

  // The reader: an event stream over HTTP/1.1, read as it comes.
  const int reader_fd = test::open_and_send(port_, stream_events_request());
  ASSERT_GE(reader_fd, 0);
  BackgroundReader reader(reader_fd);
  // The first event a stream sends is its greeting: the reader is subscribed once it came.
  for (int i = 0; i < 600 && reader.bytes().find("connected") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);

  // The streams nobody reads.
  const auto started = std::chrono::steady_clock::now();
  const int events_h1 = open_unread(port_, stream_events_request());
  const int chat_h1 = open_unread(port_, "GET " + chat_stream_target(third, "unread") +
                                             " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + kToken +
                                             "\r\n\r\n");
  const std::string auth =
      h2::hpack_field("x-auth-token", kToken) + h2::hpack_field("authorization", std::string("Bearer ") + kToken);
  const std::string events_head = h2::request_block("POST", "/velquine.v1.HostService/StreamEvents") +
                                  h2::hpack_field("content-type", "application/json") + auth;
  const std::string events_request = h2::frame(h2::kHeaders, h2::kEndHeaders, 1, events_head) +
                                     h2::frame(h2::kData, h2::kEndStream, 1, "{}");
  // Windows as large as allowed, so that only the socket holds the answers back.
  const std::string wide = h2::kPreface + h2::frame(h2::kSettings, 0, 0, h2::settings({{4, 0x7fffffff}})) +
                           h2::frame(h2::kWindowUpdate, 0, 0, h2::window_increment(0x7fffffff - 65535));
  const int events_h2 = open_unread(port_, wide + events_request);
  // The turn's answer fits in the socket buffers: no write of the daemon ever waits on this peer.
  const std::string chat_head = h2::request_block("GET", chat_stream_target(fourth, "unread")) + auth;
  const int chat_h2 =
      open_unread(port_, wide + h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, chat_head));
  const std::string shut = h2::kPreface + h2::frame(h2::kSettings, 0, 0, h2::settings({})) + events_request;
  const int h2_shut = test::open_and_send(port_, shut);
  for (int fd : {events_h1, chat_h1, events_h2, chat_h2, h2_shut}) ASSERT_GE(fd, 0);
  BackgroundReader shut_reader(h2_shut);

  // Turns whose chat streams are read, two sessions at once.
  std::vector<std::string> answers(kReadTurns);
  std::vector<std::thread> turns;
  for (int s = 0; s < 2; ++s) {
    turns.emplace_back([&, s] {
      for (int t = 0; t < kReadTurns / 2; ++t)
        answers[s * (kReadTurns / 2) + t] =
            get(chat_stream_target(s == 0 ? first : second, "turn" + std::to_string(t))).body;
    });
  }
  for (auto& t : turns) t.join();
  for (const std::string& body : answers) {
    EXPECT_EQ(body.rfind("event: start\n", 0), 0u) << body.substr(0, 200);
    EXPECT_NE(body.find("event: turn_completed\n"), std::string::npos) << body.substr(0, 200);
    std::size_t deltas = 0;
    for (std::size_t at = 0; (at = body.find("event: text_delta\n", at)) != std::string::npos; ++at) ++deltas;
    EXPECT_EQ(deltas, static_cast<std::size_t>(kDeltas));
  }

  // Every stream nobody reads is ended within the send-stall time (20 s) of being held up; what
  // the daemon sent before is read off now and its end seen.
  std::this_thread::sleep_until(started + 40s);
  for (int fd : {events_h1, chat_h1, events_h2, chat_h2}) {
    bool closed = false;
    const std::string got = test::read_until_closed(fd, 20s, &closed);
    EXPECT_TRUE(closed) << "fd " << fd << " was left open after " << got.size() << " bytes";
    ::close(fd);
  }
  shut_reader.stop();
  const std::string shut_bytes = shut_reader.bytes();
  const auto shut_frames = h2::parse_frames(shut_bytes);
  EXPECT_TRUE(h2::resets(shut_frames).count(1) || h2::goaway_code(shut_frames)) << shut_bytes.size() << " bytes";
  ::close(h2_shut);

  // The reader got every delta of every turn, the unread streams' turns too, in order.
  const auto every_delta_read = [&] {
    const std::string bytes = reader.bytes();
    for (int a = 0; a < kReadTurns + kUnreadTurns; ++a)
      if (bytes.find(delta_text(a, kDeltas - 1)) == std::string::npos) return false;
    return true;
  };
  for (int i = 0; i < 200 && !every_delta_read(); ++i) std::this_thread::sleep_for(100ms);
  reader.stop();
  const std::string read_bytes = reader.bytes();
  ::close(reader_fd);
  std::vector<int> next(kReadTurns + kUnreadTurns, 0);
  std::size_t seen = 0;
  for (const json& m : connect_messages(dechunk(read_bytes))) {
    if (m.value("eventType", "") != "text_delta") continue;
    const std::string delta = m.value("delta", "");
    const int answer = std::stoi(delta.substr(1));
    ASSERT_TRUE(answer >= 0 && answer < kReadTurns + kUnreadTurns) << delta.substr(0, 20);
    EXPECT_EQ(delta, delta_text(answer, next[answer])) << "answer " << answer;
    ++next[answer];
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<std::size_t>((kReadTurns + kUnreadTurns) * kDeltas));
  EXPECT_EQ(get("/api/health").status, 200u);
}


// ---- clients that read slowly, and the event WebSocket ----

// The upgrade of the event WebSocket, token in the query.
std::string ws_upgrade_request() {
  return std::string("GET /ws?token=") + kToken +
         " HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
         "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n";
}

// The close code of the last frame of a server's WebSocket bytes (its 101 head skipped) when
// that frame is a close frame.
std::optional<std::uint16_t> ws_close_code(const std::string& bytes) {
  std::size_t at = bytes.find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  at += 4;
  std::optional<std::uint16_t> code;
  while (at + 2 <= bytes.size()) {
    const std::uint8_t opcode = std::uint8_t(bytes[at]) & 0x0f;
    std::uint64_t n = std::uint8_t(bytes[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (n == 126 || n == 127) {
      const std::size_t width = n == 126 ? 2 : 8;
      if (at + 2 + width > bytes.size()) break;
      n = 0;
      for (std::size_t i = 0; i < width; ++i) n = (n << 8) | std::uint8_t(bytes[at + 2 + i]);
      head += width;
    }
    if (at + head + n > bytes.size()) break;
    code.reset();
    if (opcode == 0x8 && n >= 2)
      code = static_cast<std::uint16_t>((std::uint8_t(bytes[at + head]) << 8) | std::uint8_t(bytes[at + head + 1]));
    at += head + n;
  }
  return code;
}

// Reads `fd` at about `per_second` bytes a second (a share every 250 ms) until `done` holds for
// what came, the peer closes, or `limit` passes.
std::string read_paced(int fd, std::size_t per_second, std::chrono::seconds limit,
                       const std::function<bool(const std::string&)>& done) {
  std::string got;
  std::vector<char> buffer(64 * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (auto slot = start; slot - start < limit && !done(got); slot += 250ms) {
    // This slot's share, as fast as it comes within the slot; then nothing until the next.
    for (std::size_t share = per_second / 4; share > 0 && !done(got);) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(slot + 250ms - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buffer.data(), std::min(share, buffer.size()), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return got;
      if (n < 0) continue;
      got.append(buffer.data(), static_cast<std::size_t>(n));
      share -= static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_until(slot + 250ms);
  }
  return got;
}

// The daemon's log files.
std::string daemon_log(const std::filesystem::path& data_dir) {
  std::string out;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(data_dir / "logs", ec))
    if (f.is_regular_file()) out += test::read_text(f.path());
  return out;
}

constexpr std::string_view kEndedLine = "streamed answer ended: the client does not take what is sent";

// The event WebSocket is a streamed answer like the others: a subscriber that never reads,
// while turns stream long replies, is ended (the daemon lets go of it) and its connection is
// closed with 1008 (policy violation), which a client that reads again sees after what it was
// sent; the daemon answers meanwhile.
TEST_F(UnreadStreamsDaemon, EventWebSocketNobodyReadsIsClosedWithPolicyViolation) {
  constexpr int kTurns = 16;
  script_answers(0, kTurns);
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  const int ws = open_unread(port_, ws_upgrade_request());
  ASSERT_GE(ws, 0);
  std::atomic<bool> ended{false};
  std::thread turns([&] {
    for (int t = 0; t < kTurns && !ended; ++t) get(chat_stream_target(session, "turn" + std::to_string(t)));
  });
  for (int i = 0; i < 1200 && !ended; ++i) {
    std::this_thread::sleep_for(50ms);
    ended = daemon_log(data_dir_).find(kEndedLine) != std::string::npos;
  }
  EXPECT_TRUE(ended) << "the subscriber that never reads was not ended";
  EXPECT_EQ(get("/api/health").status, 200u);
  bool closed = false;
  const std::string got = test::read_until_closed(ws, 20s, &closed);
  turns.join();
  EXPECT_TRUE(closed) << got.size() << " bytes";
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got.substr(0, 100);
  EXPECT_EQ(ws_close_code(got), std::optional<std::uint16_t>(1008)) << got.size() << " bytes";
  ::close(ws);
}

// The text messages of a server's WebSocket bytes (its 101 head skipped), as far as they came.
std::vector<std::string> ws_texts(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = bytes.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  while (at + 2 <= bytes.size()) {
    const std::uint8_t opcode = std::uint8_t(bytes[at]) & 0x0f;
    std::uint64_t n = std::uint8_t(bytes[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (n == 126 || n == 127) {
      const std::size_t width = n == 126 ? 2 : 8;
      if (at + 2 + width > bytes.size()) break;
      n = 0;
      for (std::size_t i = 0; i < width; ++i) n = (n << 8) | std::uint8_t(bytes[at + 2 + i]);
      head += width;
    }
    if (at + head + n > bytes.size()) break;
    if (opcode == 0x1) out.push_back(bytes.substr(at + head, n));
    at += head + n;
  }
  return out;
}

// Event readers that keep up (a Connect event stream over HTTP/1.1 and the event WebSocket, read
// as they come, opened before everything else) get every delta of every turn, in order, and
// every turn's end, beside many subscribers that never read, replaced by new ones all along: the
// bus makes those pay for what they hold, never a reader that keeps up because it has been open
// the longest.
TEST_F(UnreadStreamsDaemon, EventReadersThatKeepUpGetEverythingBesideSubscribersThatNeverRead) {
  constexpr int kSessions = 3, kTurnsEach = 3, kTurns = kSessions * kTurnsEach;
  for (int a = 0; a < kTurns; ++a) {
    std::vector<std::string> pieces;
    for (int i = 0; i < kBigDeltas; ++i) pieces.push_back(delta_text(a, i, kBigChars));
    model_.push_answer(test::FakeChatAnswer::streamed_text(std::move(pieces)));
  }
  std::vector<std::string> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.push_back(new_session());
    ASSERT_FALSE(sessions.back().empty());
  }
  const int events_fd = test::open_and_send(port_, stream_events_request());
  const int ws_fd = test::open_and_send(port_, ws_upgrade_request());
  ASSERT_GE(events_fd, 0);
  ASSERT_GE(ws_fd, 0);
  BackgroundReader events(events_fd), ws(ws_fd);
  for (int i = 0; i < 200 && (events.bytes().find("connected") == std::string::npos ||
                              ws.bytes().find("connected") == std::string::npos); ++i)
    std::this_thread::sleep_for(50ms);

  // The subscribers that never read, of both kinds, one of them replaced by a new one every 100 ms:
  // the newer ones hold only envelopes newer than what the readers opened first may still hold.
  constexpr int kNeverRead = 32;
  const std::string never_read[] = {stream_events_request(), ws_upgrade_request()};
  std::vector<int> slots(kNeverRead);
  for (int i = 0; i < kNeverRead; ++i) slots[i] = open_unread(port_, never_read[i % 2]);
  std::atomic<bool> done{false};
  std::thread reopener([&] {
    for (int i = 0; !done; i = (i + 1) % kNeverRead) {
      if (slots[i] >= 0) ::close(slots[i]);
      slots[i] = open_unread(port_, never_read[i % 2]);
      std::this_thread::sleep_for(100ms);
    }
  });

  // The turns, three sessions at once, through chat streams that are read.
  std::vector<std::thread> turns;
  for (int s = 0; s < kSessions; ++s)
    turns.emplace_back([&, s] {
      for (int t = 0; t < kTurnsEach; ++t) get(chat_stream_target(sessions[s], "turn" + std::to_string(t)));
    });
  for (auto& t : turns) t.join();

  // What the readers were sent, as events.
  const auto connect_events = [&] {
    std::vector<json> out;
    for (json& m : connect_messages(dechunk(events.bytes()))) out.push_back(std::move(m));
    return out;
  };
  const auto ws_events = [&] {
    std::vector<json> out;
    for (const std::string& text : ws_texts(ws.bytes())) {
      json m = json::parse(text, nullptr, false);
      if (m.contains("payloadJson") && m["payloadJson"].is_string()) {
        json payload = json::parse(m["payloadJson"].get<std::string>(), nullptr, false);
        if (payload.is_object()) m.update(payload);
      }
      out.push_back(std::move(m));
    }
    return out;
  };
  const auto ends = [](const std::vector<json>& got) {
    return std::count_if(got.begin(), got.end(), [](const json& m) {
      return m.value("eventType", m.value("event", "")) == "turn_completed";
    });
  };
  // Waited for by a cheap look at the bytes; what came is parsed once, below.
  const auto ends_seen = [](const std::string& bytes) {
    std::ptrdiff_t n = 0;
    for (std::size_t at = 0; (at = bytes.find(R"("eventType":"turn_completed")", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 1800 && (ends_seen(events.bytes()) < kTurns || ends_seen(ws.bytes()) < kTurns) &&
                  !events.closed() && !ws.closed();
       ++i)
    std::this_thread::sleep_for(100ms);
  done = true;
  reopener.join();
  for (int fd : slots)
    if (fd >= 0) ::close(fd);
  events.stop();
  ws.stop();
  ::close(events_fd);
  ::close(ws_fd);

  for (const auto& [name, got] : {std::pair{"StreamEvents", connect_events()}, std::pair{"/ws", ws_events()}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ends(got), kTurns);
    std::vector<int> next(kTurns, 0);
    for (const json& m : got) {
      if (m.value("eventType", m.value("event", "")) != "text_delta") continue;
      const std::string delta = m.value("delta", "");
      const int answer = std::stoi(delta.substr(1));
      ASSERT_TRUE(answer >= 0 && answer < kTurns) << delta.substr(0, 20);
      ASSERT_EQ(delta, delta_text(answer, next[answer], kBigChars)) << "answer " << answer;
      ++next[answer];
    }
    for (int a = 0; a < kTurns; ++a) EXPECT_EQ(next[a], kBigDeltas) << "answer " << a;
  }
  EXPECT_EQ(get("/api/health").status, 200u);
}

// A chat stream's reader over HTTP/1.1 that takes 1 MiB a second, slower than the turn
// streams, gets every event of the turn, the end of the turn whose envelope holds several
// times the whole reply among them, and the end of the body.
TEST_F(UnreadStreamsDaemon, ChatStreamReaderThatKeepsReadingGetsTheWholeTurn) {
  model_.push_answer(big_answer());
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  const int fd = open_unread(port_, "GET " + chat_stream_target(session, "big") +
                                        " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + kToken + "\r\n\r\n");
  ASSERT_GE(fd, 0);
  const auto body_ended = [](const std::string& got) { return got.ends_with("\r\n0\r\n\r\n"); };
  const std::string got = read_paced(fd, 1 << 20, 90s, body_ended);
  ::close(fd);
  ASSERT_TRUE(body_ended(got)) << got.size() << " bytes, ending " << got.substr(got.size() - std::min<std::size_t>(got.size(), 80));
  const std::string body = dechunk(got);
  EXPECT_NE(body.find("event: turn_completed\n"), std::string::npos);
  for (int i = 0; i < kBigDeltas; ++i)
    ASSERT_NE(body.find(delta_text(0, i, kBigChars)), std::string::npos) << "delta " << i;
}

// A reader over HTTP/1.1 that takes 8 KiB a second with an ordinary receive buffer: its kernel
// acknowledges nothing for seconds at a time once the buffer is full (the window reopens a
// segment at a time), and a write waiting on the daemon's full send buffer is woken only once
// half of it is taken, minutes at that pace; yet it reads all along, so it is never ended,
// past the send-stall time too; once it reads faster it gets the rest of the turn and the end
// of the body.
TEST_F(UnreadStreamsDaemon, ChatStreamReaderTakingLittleAtATimeIsNotCut) {
  // More than the kernel's buffers on both ends and the queue hold, so that the turn's events
  // wait for this reader while it reads.
  constexpr int kManyDeltas = 600;
  model_.push_answer(big_answer(kManyDeltas));
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  const int fd = test::open_and_send(port_, "GET " + chat_stream_target(session, "big") +
                                                 " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + kToken +
                                                 "\r\n\r\n");
  ASSERT_GE(fd, 0);
  const auto body_ended = [](const std::string& got) { return got.ends_with("\r\n0\r\n\r\n"); };
  std::string got = read_paced(fd, 8 << 10, 24s, body_ended);
  ASSERT_FALSE(body_ended(got)) << "the turn fit in the buffers: " << got.size() << " bytes";
  EXPECT_TRUE(test::server_end_held(port_, fd));
  EXPECT_EQ(daemon_log(data_dir_).find(kEndedLine), std::string::npos);
  got += read_paced(fd, 64 << 20, 90s, body_ended);
  ::close(fd);
  ASSERT_TRUE(body_ended(got)) << got.size() << " bytes";
  const std::string body = dechunk(got);
  EXPECT_NE(body.find("event: turn_completed\n"), std::string::npos);
  for (int i = 0; i < kManyDeltas; ++i)
    ASSERT_NE(body.find(delta_text(0, i, kBigChars)), std::string::npos) << "delta " << i;
}

// An HTTP/2 reader whose stream window is 16 KiB and who keeps opening it (and the connection's)
// as it reads, 64 KiB a second, keeps its event stream and its connection through a turn that
// gives it far more than it reads in the send-stall time.
TEST_F(UnreadStreamsDaemon, Http2ReaderThatKeepsOpeningASmallWindowKeepsItsStream) {
  model_.push_answer(big_answer());
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());

  const std::string auth = h2::hpack_field("x-auth-token", kToken);
  const std::string head = h2::request_block("POST", "/velquine.v1.HostService/StreamEvents") +
                           h2::hpack_field("content-type", "application/json") + auth;
  const int fd = test::open_and_send(port_, h2::kPreface + h2::frame(h2::kSettings, 0, 0, h2::settings({{4, 16384}})) +
                                                h2::frame(h2::kHeaders, h2::kEndHeaders, 1, head) +
                                                h2::frame(h2::kData, h2::kEndStream, 1, "{}"));
  ASSERT_GE(fd, 0);
  const auto send_all = [fd](const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
  std::thread turn([&] { get(chat_stream_target(session, "big")); });

  std::string pending;
  std::size_t data = 0, ungranted = 0;
  bool ended = false;
  auto last_data = std::chrono::steady_clock::now();
  const auto start = last_data;
  std::vector<char> buffer(4096);
  while (!ended && std::chrono::steady_clock::now() - start < 25s) {
    // 64 KiB a second, granted back 3 KiB at a time.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(data * 1000 / (64 * 1024)));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), 3 * 1024, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    while (pending.size() >= 9) {
      const std::size_t length = (std::uint8_t(pending[0]) << 16) | (std::uint8_t(pending[1]) << 8) | std::uint8_t(pending[2]);
      if (pending.size() < 9 + length) break;
      const std::uint8_t type = pending[3], flags = pending[4];
      if (type == h2::kGoaway || type == h2::kRst) ended = true;
      if (type == h2::kSettings && !(flags & 1)) send_all(h2::frame(h2::kSettings, 1, 0, ""));
      if (type == h2::kData) {
        data += length;
        ungranted += length;
        last_data = std::chrono::steady_clock::now();
      }
      pending.erase(0, 9 + length);
    }
    if (ungranted >= 3 * 1024) {
      send_all(h2::frame(h2::kWindowUpdate, 0, 1, h2::window_increment(static_cast<std::uint32_t>(ungranted))) +
               h2::frame(h2::kWindowUpdate, 0, 0, h2::window_increment(static_cast<std::uint32_t>(ungranted))));
      ungranted = 0;
    }
  }
  ::close(fd);
  turn.join();
  EXPECT_FALSE(ended) << "the stream or its connection was ended after " << data << " bytes";
  EXPECT_LT(std::chrono::steady_clock::now() - last_data, 3s) << data << " bytes";
  EXPECT_GT(data, 1u << 20);
}

// An event stream over HTTP/1.1 to a client with a small receive buffer that never reads,
// whose few events fit in the daemon's send buffers: no write of the daemon ever waits on it,
// so only the send-stall watch sees that it takes nothing, and its connection is closed within
// the stall time.
TEST_F(UnreadStreamsDaemon, EventStreamWhoseFewEventsFitInTheBuffersIsClosedAtTheSendStall) {
  model_.push_answer(test::FakeChatAnswer::streamed_text({std::string(1500, 'a'), std::string(1500, 'b')}));
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  const int fd = open_unread(port_, stream_events_request());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(greeted(fd));
  get(chat_stream_target(session, "short"));
  const auto turn_done = std::chrono::steady_clock::now();
  while (test::server_end_held(port_, fd) && std::chrono::steady_clock::now() - turn_done < 40s)
    std::this_thread::sleep_for(200ms);
  const auto held = std::chrono::steady_clock::now() - turn_done;
  EXPECT_LT(held, 25s) << std::chrono::duration_cast<std::chrono::seconds>(held).count() << " s";
  bool closed = false;
  const std::string got = test::read_until_closed(fd, 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("turn_completed"), std::string::npos) << got.size() << " bytes";
  ::close(fd);
}

// An HTTP/2 client of one chat stream that reads its connection but opens the stream's window
// (and the connection's) a byte at a time: it keeps taking, each grant being progress, so it is
// never ended, while nearly all of its answer stays queued for it.
class TricklingHttp2Reader {
 public:
  TricklingHttp2Reader(std::uint16_t port, const std::string& target) {
    const std::string head =
        h2::request_block("GET", target) + h2::hpack_field("authorization", std::string("Bearer ") + kToken);
    fd_ = test::open_and_send(port, h2::kPreface + h2::frame(h2::kSettings, 0, 0, h2::settings({})) +
                                        h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, head));
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~TricklingHttp2Reader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }

 private:
  void run() {
    std::vector<char> buffer(64 * 1024);
    const std::string grant = h2::frame(h2::kWindowUpdate, 0, 1, h2::window_increment(1)) +
                              h2::frame(h2::kWindowUpdate, 0, 0, h2::window_increment(1));
    auto granted = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) == 0) return;
      if (std::chrono::steady_clock::now() - granted >= 200ms) {
        ::send(fd_, grant.data(), grant.size(), MSG_NOSIGNAL);
        granted = std::chrono::steady_clock::now();
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A chat stream's reader held back through no fault of its own, while others' streams that keep
// taking a byte at a time hold the daemon's whole budget of streamed answers, keeps its own
// turn's end while another session's large turn ends meanwhile: once the others go it gets every
// delta of its turn, the end, and the end of the body, though it read as fast as it could. An
// event stream held back as long, which wants every session's events, falls further behind than
// the bus holds for it: it is ended as a failure (closed without the last chunk), never carried
// on as if nothing was missing.
TEST_F(UnreadStreamsDaemon, ChatStreamHeldBackByOthersGetsItsOwnTurnsEnd) {
  // The answers in the order the turns ask for them: six of 6 MB and one of 30 MB of deltas,
  // whose streams hold the budget (the last fills what the others left of it a delta at a time);
  // the held-back reader's turn; another session's large turn; then short answers.
  constexpr int kFillers = 6;
  for (int f = 0; f < kFillers; ++f) model_.push_answer(big_answer(600));
  model_.push_answer(big_answer(3000));
  // Deltas twice as long as the others': none fits in what the others left of the budget.
  constexpr int kMine = 200;
  std::vector<std::string> mine;
  for (int i = 0; i < kMine; ++i) mine.push_back(delta_text(1, i, 2 * kBigChars));
  model_.push_answer(test::FakeChatAnswer::streamed_text(mine));
  // Its end and the held-back reader's weigh more than the bus holds for one reader.
  model_.push_answer(big_answer(1000));

  // The fillers' turns run side by side: each next one starts once the model has the one before
  // (the model answers in the order asked), and all have ended before the event stream comes.
  std::vector<std::unique_ptr<TricklingHttp2Reader>> fillers;
  std::vector<std::string> filler_sessions;
  for (int f = 0; f < kFillers + 1; ++f) {
    const std::string session = new_session();
    ASSERT_FALSE(session.empty());
    filler_sessions.push_back(session);
    fillers.push_back(std::make_unique<TricklingHttp2Reader>(port_, chat_stream_target(session, "fill")));
    ASSERT_TRUE(fillers.back()->opened());
    for (int i = 0; i < 600 && model_.chat_bodies().size() <= std::size_t(f); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(model_.chat_bodies().size(), std::size_t(f + 1));
  }
  for (const auto& filler : filler_sessions)
    ASSERT_TRUE(test::wait_for_assistant(port_, kToken, filler, std::nullopt, 240s).is_object());

  // The event stream: its head comes at once, its greeting waits for the budget like the rest.
  const int events_fd = test::open_and_send(port_, stream_events_request());
  ASSERT_GE(events_fd, 0);
  BackgroundReader events(events_fd);
  for (int i = 0; i < 600 && events.bytes().find("HTTP/1.1 200") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(events.bytes().find("HTTP/1.1 200"), std::string::npos);

  const std::string session = new_session();
  const int fd = test::open_and_send(port_, "GET " + chat_stream_target(session, "mine") +
                                                 " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + kToken +
                                                 "\r\n\r\n");
  ASSERT_GE(fd, 0);
  BackgroundReader reader(fd);
  ASSERT_TRUE(test::wait_for_assistant(port_, kToken, session, std::nullopt, 120s).is_object());
  // Another session's large turn, then a short one: by the end of the short one the large one's
  // end has been published.
  for (const char* content : {"other", "short"}) {
    const std::string other = new_session();
    const auto sent =
        test::post_json(port_, kToken, "/api/rpc/session/chat/send", json{{"sessionId", other}, {"content", content}});
    ASSERT_EQ(sent.status, 200u) << sent.body;
    ASSERT_TRUE(test::wait_for_assistant(port_, kToken, other, std::nullopt, 120s).is_object());
  }
  EXPECT_EQ(reader.bytes().find("event: turn_completed"), std::string::npos) << "the budget was not held";

  fillers.clear();  // the others go, and the budget with them
  const auto body_ended = [&] { return reader.bytes().ends_with("\r\n0\r\n\r\n"); };
  for (int i = 0; i < 600 && !body_ended(); ++i) std::this_thread::sleep_for(100ms);
  reader.stop();
  ::close(fd);
  const std::string got = reader.bytes();
  ASSERT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << got.size() << " bytes";
  const std::string body = dechunk(got);
  EXPECT_NE(body.find("event: turn_completed\n"), std::string::npos);
  for (int i = 0; i < kMine; ++i) ASSERT_NE(body.find(mine[i]), std::string::npos) << "delta " << i;

  for (int i = 0; i < 300 && !events.closed(); ++i) std::this_thread::sleep_for(100ms);
  events.stop();
  ::close(events_fd);
  EXPECT_TRUE(events.closed()) << "the event stream that lost events was left open";
  EXPECT_FALSE(events.bytes().ends_with("\r\n0\r\n\r\n")) << "the event stream that lost events ended as if complete";
  EXPECT_EQ(get("/api/health").status, 200u);
}

// Streamed answers opened and left idle by the thousand hold their shares of the budget: once
// those reach their bound, each new streamed answer is refused at once, before anything is done
// for it (HTTP/2: the stream reset with REFUSED_STREAM; HTTP/1.1: 503 and the error, no turn
// started; the event WebSocket: closed with 1013), while a reader opened before gets every delta
// of a turn and its end. Once the idle ones go, a new stream is served again.
TEST_F(UnreadStreamsDaemon, NewStreamsPastTheBudgetAreRefusedWhileReadersGetEverything) {
  script_answers(0, 2);
  const std::string session = new_session(), refused_session = new_session();
  ASSERT_FALSE(session.empty() || refused_session.empty());
  const int reader_fd = test::open_and_send(port_, stream_events_request());
  ASSERT_GE(reader_fd, 0);
  BackgroundReader reader(reader_fd);
  for (int i = 0; i < 600 && reader.bytes().find("connected") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);

  // Idle event streams, 100 to an HTTP/2 connection whose client reads: more than the shares hold.
  constexpr int kConnections = 12, kPerConnection = 100;
  const std::string events_head = h2::request_block("POST", "/velquine.v1.HostService/StreamEvents") +
                                  h2::hpack_field("content-type", "application/json") +
                                  h2::hpack_field("x-auth-token", kToken);
  std::vector<int> idle_fds;
  std::vector<std::unique_ptr<BackgroundReader>> idle;
  for (int c = 0; c < kConnections; ++c) {
    std::string bytes = h2::kPreface + h2::frame(h2::kSettings, 0, 0, h2::settings({}));
    for (int i = 0; i < kPerConnection; ++i)
      bytes += h2::frame(h2::kHeaders, h2::kEndHeaders, 2 * i + 1, events_head) +
               h2::frame(h2::kData, h2::kEndStream, 2 * i + 1, "{}");
    const int fd = test::open_and_send(port_, bytes);
    ASSERT_GE(fd, 0);
    idle_fds.push_back(fd);
    idle.push_back(std::make_unique<BackgroundReader>(fd));
  }
  // Each stream is answered or refused.
  std::size_t answered = 0, refused = 0, other_resets = 0;
  const auto count = [&] {
    answered = refused = other_resets = 0;
    for (const auto& r : idle) {
      const auto frames = h2::parse_frames(r->bytes());
      for (const auto& [stream, status] : h2::answer_statuses(frames)) answered += status == "200";
      for (const auto& [stream, code] : h2::resets(frames)) (code == h2::kRefusedStream ? refused : other_resets) += 1;
    }
    return answered + refused + other_resets == kConnections * kPerConnection;
  };
  for (int i = 0; i < 600 && !count(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(answered + refused + other_resets, std::size_t{kConnections * kPerConnection});
  EXPECT_GT(refused, 0u);
  EXPECT_GT(answered, 500u);
  EXPECT_EQ(other_resets, 0u);

  // A chat stream: 503 and the error, and no turn was started for it.
  const test::HttpAnswer chat = get(chat_stream_target(refused_session, "refused"));
  EXPECT_EQ(chat.status, 503u) << chat.body;
  EXPECT_NE(chat.body.find("[UNAVAILABLE]"), std::string::npos) << chat.body;
  const auto history = test::post_json(port_, kToken, "/api/rpc/session/chat/history", json{{"sessionId", refused_session}});
  ASSERT_EQ(history.status, 200u) << history.body;
  EXPECT_EQ(history.body.find("refused"), std::string::npos) << history.body;
  EXPECT_EQ(model_.chat_bodies().size(), 0u);
  // The event WebSocket: accepted, then closed with 1013 (try again later).
  const int ws = test::open_and_send(port_, ws_upgrade_request());
  ASSERT_GE(ws, 0);
  bool ws_closed = false;
  const std::string ws_bytes = test::read_until_closed(ws, 20s, &ws_closed);
  ::close(ws);
  EXPECT_TRUE(ws_closed);
  EXPECT_EQ(ws_bytes.rfind("HTTP/1.1 101", 0), 0u) << ws_bytes.substr(0, 100);
  EXPECT_EQ(ws_close_code(ws_bytes), std::optional<std::uint16_t>(1013)) << ws_bytes.size() << " bytes";

  // The reader opened before gets every delta of a turn started meanwhile, and its end.
  const auto sent =
      test::post_json(port_, kToken, "/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", "turn"}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const auto turn_read = [&] { return reader.bytes().find("turn_completed") != std::string::npos; };
  // The end goes ahead of deltas still waiting for the reader (control envelopes first): the last
  // delta may follow it.
  for (int i = 0; i < 600 && !(turn_read() && reader.bytes().find(delta_text(0, kDeltas - 1)) != std::string::npos); ++i)
    std::this_thread::sleep_for(100ms);
  const std::string read_bytes = reader.bytes();
  for (int d = 0; d < kDeltas; ++d) ASSERT_NE(read_bytes.find(delta_text(0, d)), std::string::npos) << "delta " << d;
  EXPECT_TRUE(turn_read());

  // The idle streams go, and their shares with them: a new stream is served again.
  idle.clear();
  for (int fd : idle_fds) ::close(fd);
  test::HttpAnswer again;
  for (int i = 0; i < 300; ++i) {
    again = test::http_call(port_, {"POST", "/velquine.v1.HostService/StreamEvents",
                                    {{"content-type", "application/json"}, {"x-auth-token", kToken}},
                                    R"({"once":true})"});
    if (again.status == 200u) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again.status, 200u) << again.body;
  reader.stop();
  ::close(reader_fd);
}

// An event stream over HTTP/2 on a connection whose client never reads (windows as large as
// allowed, so that only the socket holds the answer back) is judged as one over HTTP/1.1 is: once
// a large turn leaves more waiting for it than it may, it is ended (the stream reset) rather than
// held until the connection's send-stall time, while an event stream on another connection that
// reads gets every delta of the turn and its end.
TEST_F(UnreadStreamsDaemon, Http2EventStreamNobodyReadsIsResetWhileAReaderGetsEverything) {
  model_.push_answer(big_answer());
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  const std::string head = h2::request_block("POST", "/velquine.v1.HostService/StreamEvents") +
                           h2::hpack_field("content-type", "application/json") + h2::hpack_field("x-auth-token", kToken);
  const std::string events = h2::frame(h2::kHeaders, h2::kEndHeaders, 1, head) + h2::frame(h2::kData, h2::kEndStream, 1, "{}");
  const std::string wide = h2::kPreface + h2::frame(h2::kSettings, 0, 0, h2::settings({{4, 0x7fffffff}})) +
                           h2::frame(h2::kWindowUpdate, 0, 0, h2::window_increment(0x7fffffff - 65535));
  const int reader_fd = test::open_and_send(port_, wide + events);
  ASSERT_GE(reader_fd, 0);
  BackgroundReader reader(reader_fd);
  const int never_fd = open_unread(port_, wide + events);
  ASSERT_GE(never_fd, 0);
  for (int i = 0; i < 600 && reader.bytes().find("connected") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(greeted(never_fd));

  const auto sent =
      test::post_json(port_, kToken, "/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", "big"}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const auto turn_read = [&] { return reader.bytes().find("turn_completed") != std::string::npos; };
  const auto deltas_read = [&] {
    std::string data;
    for (const h2::Frame& f : h2::parse_frames(reader.bytes()))
      if (f.type == h2::kData && f.stream == 1) data += f.payload;
    std::size_t n = 0;
    for (const json& m : connect_messages(data)) n += m.value("eventType", "") == "text_delta";
    return n;
  };
  // The end travels on the control channel, whose envelopes go first: on a busy machine the turn's
  // last deltas may still follow it.
  for (int i = 0; i < 600 && !(turn_read() && deltas_read() >= static_cast<std::size_t>(kBigDeltas)); ++i)
    std::this_thread::sleep_for(100ms);
  // Ended by its own rule, which logs it, not only by the connection's end.
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = daemon_log(data_dir_).find(kEndedLine) != std::string::npos;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << "the stream nobody reads was not ended";
  ::close(never_fd);

  reader.stop();
  const std::string read_bytes = reader.bytes();
  ::close(reader_fd);
  EXPECT_TRUE(turn_read());
  std::string data;
  for (const h2::Frame& f : h2::parse_frames(read_bytes))
    if (f.type == h2::kData && f.stream == 1) data += f.payload;
  std::size_t deltas = 0;
  for (const json& m : connect_messages(data))
    if (m.value("eventType", "") == "text_delta") {
      EXPECT_EQ(m.value("delta", ""), delta_text(0, deltas, kBigChars));
      ++deltas;
    }
  EXPECT_EQ(deltas, static_cast<std::size_t>(kBigDeltas));
}

// Two event streams on one HTTP/2 connection whose client reads all it is sent but grants window
// to the second stream alone (and to the connection for everything): the first, its window shut,
// takes nothing, and the connection's grants made for the second are no progress of its own. It
// is reset by the rule of every streamed answer, within about a second of leaving its queue full,
// not held until the connection's shut-window time ends the connection; the second gets every
// delta of the turn and its end on the same connection, which is never sent GOAWAY.
TEST_F(UnreadStreamsDaemon, Http2StreamWhoseWindowStaysShutIsResetWhileAnotherOnItsConnectionReads) {
  constexpr int kTurnDeltas = kBigDeltas;
  model_.push_answer(big_answer(kTurnDeltas));
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  const std::string head = h2::request_block("POST", "/velquine.v1.HostService/StreamEvents") +
                           h2::hpack_field("content-type", "application/json") + h2::hpack_field("x-auth-token", kToken);
  const auto events = [&](std::uint32_t id) {
    return h2::frame(h2::kHeaders, h2::kEndHeaders, id, head) + h2::frame(h2::kData, h2::kEndStream, id, "{}");
  };
  const int fd = test::open_and_send(port_, h2::kPreface + h2::frame(h2::kSettings, 0, 0, h2::settings({})) +
                                                events(1) + events(3));
  ASSERT_GE(fd, 0);
  const auto send_all = [fd](const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };

  std::string pending, shut_data, read_data;
  std::optional<std::uint32_t> shut_reset, read_reset, goaway;
  bool closed = false;
  // Reads what came for up to `wait`: grants the reading stream's window back and the
  // connection's for every DATA frame, never the shut stream's.
  const auto pump = [&](std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    std::vector<char> buffer(64 * 1024);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed = true;
      return;
    }
    if (n < 0) return;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::string grants;
    while (pending.size() >= 9) {
      const std::size_t length = (std::uint8_t(pending[0]) << 16) | (std::uint8_t(pending[1]) << 8) | std::uint8_t(pending[2]);
      if (pending.size() < 9 + length) break;
      const std::uint8_t type = pending[3], flags = pending[4];
      const std::uint32_t stream = ((std::uint8_t(pending[5]) & 0x7fu) << 24) | (std::uint8_t(pending[6]) << 16) |
                                   (std::uint8_t(pending[7]) << 8) | std::uint8_t(pending[8]);
      const std::string payload = pending.substr(9, length);
      pending.erase(0, 9 + length);
      if (type == h2::kSettings && !(flags & 1)) grants += h2::frame(h2::kSettings, 1, 0, "");
      if (type == h2::kGoaway && payload.size() >= 8)
        goaway = (std::uint32_t(std::uint8_t(payload[4])) << 24) | (std::uint8_t(payload[5]) << 16) |
                 (std::uint8_t(payload[6]) << 8) | std::uint8_t(payload[7]);
      if (type == h2::kRst && payload.size() >= 4) {
        const std::uint32_t code = (std::uint32_t(std::uint8_t(payload[0])) << 24) | (std::uint8_t(payload[1]) << 16) |
                                   (std::uint8_t(payload[2]) << 8) | std::uint8_t(payload[3]);
        (stream == 1 ? shut_reset : read_reset) = code;
      }
      if (type != h2::kData || length == 0) continue;
      (stream == 1 ? shut_data : read_data) += payload;
      if (stream == 3) grants += h2::frame(h2::kWindowUpdate, 0, 3, h2::window_increment(static_cast<std::uint32_t>(length)));
      grants += h2::frame(h2::kWindowUpdate, 0, 0, h2::window_increment(static_cast<std::uint32_t>(length)));
    }
    if (!grants.empty()) send_all(grants);
  };
  const auto deltas_read = [&] {
    std::size_t n = 0;
    for (const json& m : connect_messages(read_data)) n += m.value("eventType", "") == "text_delta";
    return n;
  };
  const auto greeted = [](const std::string& data) { return data.find("connected") != std::string::npos; };
  // Both greeted, so that both are subscribed before the turn.
  for (auto start = std::chrono::steady_clock::now();
       !closed && !(greeted(shut_data) && greeted(read_data)) && std::chrono::steady_clock::now() - start < 30s;)
    pump(100ms);
  ASSERT_TRUE(greeted(shut_data) && greeted(read_data));

  const auto sent =
      test::post_json(port_, kToken, "/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", "big"}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const auto done = [&] {
    return shut_reset && read_data.find("turn_completed") != std::string::npos &&
           deltas_read() >= static_cast<std::size_t>(kTurnDeltas);
  };
  for (auto start = std::chrono::steady_clock::now();
       !closed && !goaway && !done() && std::chrono::steady_clock::now() - start < 90s;)
    pump(100ms);
  ::close(fd);

  EXPECT_EQ(shut_reset, std::optional<std::uint32_t>(h2::kEnhanceYourCalm)) << shut_data.size() << " bytes";
  EXPECT_FALSE(goaway) << "the connection was sent GOAWAY " << goaway.value_or(0);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(read_reset);
  EXPECT_NE(read_data.find("turn_completed"), std::string::npos);
  std::size_t deltas = 0;
  for (const json& m : connect_messages(read_data))
    if (m.value("eventType", "") == "text_delta") {
      EXPECT_EQ(m.value("delta", ""), delta_text(0, static_cast<int>(deltas), kBigChars));
      ++deltas;
    }
  EXPECT_EQ(deltas, static_cast<std::size_t>(kTurnDeltas));
}

// Event streams nobody reads that each hold a large event their connection cannot take hold the
// one frame written for it: the daemon's budget of streamed answers counts it once, not once per
// stream, so it is never spent on them (no answer is ended for it; the rule that ends idle holders
// of a spent budget is StreamHandlers.SpentBudgetEndsTheLargestIdleHoldersFirstUntilThereIsRoom),
// and the reader gets its turn's delta and the turn's end at once.
TEST_F(UnreadStreamsDaemon, UnreadEventStreamsShareTheFrameOfALargeEventWhileAReaderGetsEverything) {
  // One delta, whose event (its text about four times over) is more than a connection's socket
  // takes, yet within what a client not seen taking may hold (so its producer does not wait on it):
  // 88 streams each holding a copy of it would spend the budget.
  constexpr std::size_t kHuge = 450'000;
  model_.push_answer(test::FakeChatAnswer::streamed_text({delta_text(0, 0, kHuge)}));
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());

  // Event streams on four HTTP/2 connections never read past their greetings, windows as large as
  // allowed: only the sockets hold the answers back.
  constexpr int kConnections = 4, kPerConnection = 22;
  const std::string head = h2::request_block("POST", "/velquine.v1.HostService/StreamEvents") +
                           h2::hpack_field("content-type", "application/json") + h2::hpack_field("x-auth-token", kToken);
  std::string bytes = h2::kPreface + h2::frame(h2::kSettings, 0, 0, h2::settings({{4, 0x7fffffff}})) +
                      h2::frame(h2::kWindowUpdate, 0, 0, h2::window_increment(0x7fffffff - 65535));
  for (int i = 0; i < kPerConnection; ++i)
    bytes += h2::frame(h2::kHeaders, h2::kEndHeaders, 2 * i + 1, head) + h2::frame(h2::kData, h2::kEndStream, 2 * i + 1, "{}");
  std::vector<int> unread;
  for (int c = 0; c < kConnections; ++c) {
    unread.push_back(open_unread(port_, bytes));
    ASSERT_GE(unread.back(), 0);
  }
  // Each stream's greeting read, so that every one is subscribed before the turn; then never again.
  for (int fd : unread) {
    std::string got;
    std::vector<char> buffer(4096);
    const auto greetings = [&] {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = got.find(R"("eventType":"connected")", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    for (int i = 0; i < 300 && greetings() < std::size_t{kPerConnection}; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) got.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
    ASSERT_EQ(greetings(), std::size_t{kPerConnection});
  }
  const int reader_fd = test::open_and_send(port_, stream_events_request());
  ASSERT_GE(reader_fd, 0);
  BackgroundReader reader(reader_fd);
  for (int i = 0; i < 600 && reader.bytes().find("connected") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);

  const auto sent =
      test::post_json(port_, kToken, "/api/rpc/session/chat/send", json{{"sessionId", session}, {"content", "huge"}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const auto turn_read = [&] { return reader.bytes().find("turn_completed") != std::string::npos; };
  for (int i = 0; i < 600 && !turn_read(); ++i) std::this_thread::sleep_for(100ms);
  // The budget was never spent: one frame of the event stands for all 88 streams.
  const std::string log = daemon_log(data_dir_);
  EXPECT_EQ(log.find("streamed answer ended: the budget of streamed answers is spent"), std::string::npos)
      << "the budget was spent";
  reader.stop();
  const std::string read_bytes = reader.bytes();
  ::close(reader_fd);
  for (int fd : unread) ::close(fd);
  EXPECT_TRUE(turn_read());
  std::size_t deltas = 0;
  for (const json& m : connect_messages(dechunk(read_bytes)))
    if (m.value("eventType", "") == "text_delta") {
      EXPECT_EQ(m.value("delta", ""), delta_text(0, 0, kHuge));
      ++deltas;
    }
  EXPECT_EQ(deltas, 1u);
  EXPECT_EQ(get("/api/health").status, 200u);
}

}  // namespace
}  // namespace vq::app::unread_streams
