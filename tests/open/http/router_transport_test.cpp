#include "open/http/router_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "open/http/router.hpp"
#include "open/http/routes.hpp"
#include "support/http_client.hpp"

namespace vq::http {
namespace {
namespace asio = boost::asio;
using test::http_call;

// The route table served on a loopback port from a runtime of its own.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELQUINE_AUTH_TOKEN");
    ::unsetenv("VELQUINE_DAEMON_TOKEN");
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(rt_->executor(),
                                                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    loop_ = rt::spawn(
        [](asio::ip::tcp::acceptor* a, std::shared_ptr<const Router> r) -> rt::Task<void> {
          for (;;) {
            auto socket = co_await a->async_accept(asio::use_awaitable);
            rt::spawn(serve_http_connection(boost::beast::tcp_stream(std::move(socket)), r));
          }
        }(acceptor_.get(), build_router(nullptr)));
  }
  void TearDown() override {
    loop_.abort();
    rt_->shutdown();
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  rt::JoinHandle<void> loop_;
  std::uint16_t port_ = 0;
};

TEST_F(Served, BodyLimitsAreEnforcedWhileReading) {
  struct Case {
    const char* target;
    std::size_t size;
    bool expect_continue;
    unsigned status;
    bool chunked = false;
  };
  const Case cases[] = {
      {"/api/v1/teams/create", 16'777'216, false, 503},  // accepted: reaches the stand-in handler
      {"/api/v1/teams/create", 16'777'217, false, 413},
      {"/api/v1/teams/create", 16'777'217, true, 413},
      {"/velquine.v1.HostService/Ping", 2'097'152, false, 200},
      {"/velquine.v1.HostService/Ping", 2'097'153, false, 413},
      {"/api/v1/teams/create", 10, true, 503},
      {"/velquine.v1.HostService/Ping", 2'097'153, false, 413, true},
      {"/velquine.v1.HostService/Ping", 1'000, false, 200, true},
  };
  for (const auto& c : cases) {
    test::HttpCall call{"POST", c.target, {}, std::string(c.size, 'x'), c.chunked};
    if (c.expect_continue) call.headers.emplace_back("expect", "100-continue");
    test::HttpReply reply;
    try {
      reply = http_call(port_, call);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.target << " " << c.size << ": " << e.what();
      continue;
    }
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.size;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  }
}

TEST_F(Served, HeadKeepsTheLengthAndDropsTheBody) {
  auto get = http_call(port_, {"GET", "/api/health", {}, {}});
  auto head = http_call(port_, {"HEAD", "/api/health", {}, {}});
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  auto missing = http_call(port_, {"GET", "/nope", {}, {}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("content-length"), "0");
}

}  // namespace
}  // namespace vq::http
