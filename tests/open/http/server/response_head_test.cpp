// Response heads built from stored or caller text: whatever route builds a field whose name is no
// token or whose value holds a control character other than HTAB, neither protocol writes it. The
// request is answered 500, the fault is logged without the value, and the connection serves on.
#include "common/log/capture.hpp"
#include "common/runtime/runtime.hpp"
#include "common/util/ascii.hpp"
#include "open/http/server/http_server.hpp"
#include "open/http/server/router.hpp"
#include "support/h2_frames.hpp"
#include "support/raw_socket.hpp"
#include "support/serving.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace vq::http {
namespace {

using namespace std::chrono_literals;
using namespace vq::test::h2;

struct HeadCase {
  const char* what;
  std::string name;
  std::string value;
  bool written;
  bool streamed = false;
};

// The handler below builds row `i` of this table.
const std::vector<HeadCase>& head_cases() {
  static const std::vector<HeadCase> cases = {
      {"CR LF in a value", "X-Test", "text/plain\r\nX-Injected: 1", false},
      {"LF alone", "X-Test", "a\nX-Injected: 1", false},
      {"CR alone", "X-Test", "a\rX-Injected: 1", false},
      {"NUL", "X-Test", std::string("a\0b", 3), false},
      {"DEL", "X-Test", "a\x7f" "b", false},
      {"ESC, another C0 byte", "X-Test", "a\x1b[31m", false},
      {"CR LF in a streamed answer's value", "X-Test", "a\r\nX-Injected: 1", false, true},
      {"name with a blank", "X Injected", "1", false},
      {"name with a colon", "X-Injected:", "1", false},
      {"name with CR LF", "X-Test\r\nX-Injected", "1", false},
      {"empty name", "", "1", false},
      {"HTAB inside a value", "X-Test", "a\tb", true},
      {"obs-text bytes from 0x80", "X-Test", "caf\xc3\xa9", true},
      {"a streamed answer's plain value", "X-Test", "plain", true, true},
  };
  return cases;
}

rt::Task<Response> shaped(std::shared_ptr<AppState>, Request req) {
  const HeadCase& c = head_cases().at(std::stoul(req.query().at("i")));
  Response res;
  res.headers.add(c.name, c.value);
  if (c.streamed) {
    auto [tx, rx] = rt::mpsc::channel<SharedText>(4);
    tx.try_send(std::string("piece"));
    res.stream.emplace(std::move(rx));
  } else {
    res.body = "piece";
  }
  co_return res;
}

rt::Task<Response> fine(std::shared_ptr<AppState>, Request) { co_return text_response(200, "ok", "text/plain"); }

rt::Task<test::Serving> serve() {
  RouteSet routes;
  routes.get("/shaped", &shaped);
  routes.get("/fine", &fine);
  HttpServer::Options options;
  options.idle_timeout = 500ms;  // ends each HTTP/2 exchange once both answers are out
  co_return co_await test::serve_on_loopback(std::move(routes), options);
}

rt::Task<std::string> exchange(std::uint16_t port, std::string bytes) {
  auto job = [port, bytes] {
    const int fd = test::open_and_send(port, bytes);
    if (fd < 0) return std::string();
    std::string got = test::read_until_closed(fd, 10s);
    ::close(fd);
    return got;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

bool mentions_injected(std::string_view text) {
  for (std::size_t i = 0; i + 10 <= text.size(); ++i)
    if (ascii_iequals(text.substr(i, 10), "x-injected")) return true;
  return false;
}

constexpr std::string_view kRefusedLog = "a handler built an invalid response header; answered 500 instead";

class ResponseHeads : public ::testing::Test {
 protected:
  // Serves the routes and runs `check` for every row of the table in order; every refused row is
  // logged once, and the events logged are returned.
  std::vector<log::CapturedEvent> check_every_case(std::function<rt::Task<void>(std::uint16_t, std::size_t)> check) {
    log::ScopedCapture capture("error");
    rt_->block_on([](std::function<rt::Task<void>(std::uint16_t, std::size_t)> each) -> rt::Task<void> {
      test::Serving served = co_await serve();
      // The rows run on the runtime's threads, where a gtest trace cannot follow: each check names its row.
      for (std::size_t i = 0; i < head_cases().size(); ++i) co_await each(served.port, i);
      served.stop.cancel();
      co_await served.serving.join();
    }(std::move(check)));
    std::size_t refused = 0;
    for (const auto& c : head_cases()) refused += c.written ? 0 : 1;
    const auto logged = capture.find(kRefusedLog);
    EXPECT_EQ(logged.size(), refused);
    return logged;
  }
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
};

TEST_F(ResponseHeads, Http11WritesOnlyValidFieldsAndServesOn) {
  const auto logged = check_every_case([](std::uint16_t port, std::size_t i) -> rt::Task<void> {
    const HeadCase& c = head_cases()[i];
    const std::string answer = co_await exchange(
        port, "GET /shaped?i=" + std::to_string(i) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /fine HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::status_of(answer), c.written ? 200u : 500u) << c.what << "\n" << answer;
    // The connection is kept: the next request on it is answered.
    const auto second = answer.find("HTTP/1.1 ", 1);
    EXPECT_NE(second, std::string::npos) << c.what << "\n" << answer;
    if (second == std::string::npos) co_return;
    EXPECT_EQ(test::status_of(answer.substr(second)), 200u) << c.what << "\n" << answer;
    const std::string first = answer.substr(0, second);
    EXPECT_FALSE(mentions_injected(first)) << c.what << "\n" << first;
    if (c.written) {
      EXPECT_NE(first.find(c.name + ": " + c.value + "\r\n"), std::string::npos) << c.what << "\n" << first;
      EXPECT_NE(first.find("piece"), std::string::npos) << c.what << "\n" << first;
    } else {
      EXPECT_EQ(first.find("piece"), std::string::npos) << c.what << "\n" << first;
      EXPECT_EQ(first.find("X-Test"), std::string::npos) << c.what << "\n" << first;
    }
  });
  ASSERT_FALSE(logged.empty());
  // The fault names the field, never its value.
  EXPECT_EQ(logged[0].field("fault"), "the value of header X-Test holds a control character");
  EXPECT_EQ(logged[0].field("status"), "200");
  EXPECT_EQ(logged.back().field("fault"), "a header name is not a token");
}

TEST_F(ResponseHeads, Http2WritesOnlyValidFieldsAndServesOn) {
  check_every_case([](std::uint16_t port, std::size_t i) -> rt::Task<void> {
    const HeadCase& c = head_cases()[i];
    const std::string bytes =
        kPreface + frame(kSettings, 0, 0, "") +
        frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/shaped?i=" + std::to_string(i))) +
        frame(kHeaders, kEndHeaders | kEndStream, 3, request_block("GET", "/fine"));
    const auto frames = parse_frames(co_await exchange(port, bytes));
    EXPECT_EQ(answer_statuses(frames), (std::map<std::uint32_t, std::string>{{1, c.written ? "200" : "500"}, {3, "200"}}))
        << c.what;
    std::string body1;
    for (const auto& f : frames)
      if (f.type == kData && f.stream == 1) body1 += f.payload;
    EXPECT_EQ(body1, c.written ? "piece" : "") << c.what;
    bool carried = false;
    auto fields = answer_fields(frames);
    for (const auto& [name, value] : fields[1]) {
      EXPECT_FALSE(mentions_injected(name) || mentions_injected(value)) << c.what << ": " << name;
      if (name == "x-test") carried = value == c.value;
    }
    EXPECT_EQ(carried, c.written) << c.what;
  });
}

}  // namespace
}  // namespace vq::http
