// The scripted server that the plugin HTTP tests (and fake model servers) are built on.
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include "support/http_client.hpp"

namespace vq::test {
namespace {

TEST(LoopbackHttpServer, AnswersScriptedPathsAndRecordsRequests) {
  LoopbackHttpServer server;
  ScriptedResponse chunked;
  chunked.headers = {{"X-Kind", "chunks"}};
  chunked.chunks = {"hel", "lo"};
  server.on("/chunks", chunked);
  server.on("/echo", [](const RecordedRequest& r) {
    ScriptedResponse resp;
    resp.status = 201;
    resp.body = r.method + " " + r.target + " " + r.body;
    return resp;
  });

  HttpAnswer a = http_call(server.port(), {"GET", "/chunks", {}, "", false});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("x-kind"), "chunks");
  EXPECT_EQ(a.body, "hello");

  HttpAnswer b = http_call(server.port(), {"POST", "/echo?q=1", {{"X-Test", "yes"}}, "payload", true});
  EXPECT_EQ(b.status, 201u);
  EXPECT_EQ(b.body, "POST /echo?q=1 payload");

  HttpAnswer c = http_call(server.port(), {"GET", "/missing", {}, "", false});
  EXPECT_EQ(c.status, 404u);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/echo");
  EXPECT_EQ(reqs[1].header("x-test"), "yes");
  EXPECT_EQ(reqs[1].body, "payload");
}

}  // namespace
}  // namespace vq::test
