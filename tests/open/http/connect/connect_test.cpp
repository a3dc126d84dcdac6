#include "open/http/connect/connect.hpp"

#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "common/runtime/channel.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_bus.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/routes.hpp"
#include "open/http/server/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include "support/scoped_auth_token.hpp"

namespace vq::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "connect-test-token";

Headers with_token(const std::string& token = kToken) {
  Headers h;
  h.add("authorization", "Bearer " + token);
  return h;
}

json body_json(const Response& r) { return json::parse(r.body); }

// Answers from a table of canned outcomes and remembers what it was asked.
class FakeTasks : public ConnectTaskService {
 public:
  explicit FakeTasks(std::string failure = {}) : failure_(std::move(failure)) {}
  json list_tasks(const json& request) const override { return answer("list", request); }
  json get_task(const json& request) const override { return answer("get", request); }
  mutable json seen;

 private:
  json answer(const char* op, const json& request) const {
    seen = {{"op", op}, {"request", request}};
    if (failure_ == "panic") throw std::runtime_error("boom");
    if (!failure_.empty()) throw Error(failure_);
    return {{"op", op}};
  }
  std::string failure_;
};

class ConnectHandler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_.emplace(kToken); }
  static void TearDownTestSuite() { token_.reset(); }
  static inline std::optional<test::ScopedAuthToken> token_;

  Response call(std::string method, std::string body = {}, QueryMap query = {}, Headers headers = with_token(),
                std::shared_ptr<const ConnectTaskService> tasks = nullptr) {
    return rt_->block_on(connect_service_handler(state_, std::move(method), std::move(query), std::move(headers),
                                                 std::move(body), std::move(tasks)));
  }

  // The next chunk of a streamed body; nullopt once the forwarder has let go of it.
  std::optional<std::string> next_frame(Response& r) {
    std::optional<SharedText> frame = rt_->block_on(r.stream->recv());
    if (!frame) return std::nullopt;
    return std::string(frame->view());
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST(ConnectMethodName, NormalisesSeparatorsCaseAndSuffix) {
  struct Case {
    const char* segment;
    const char* key;
    const char* method;
  };
  const Case cases[] = {
      {"ListTasks", "listtasks", "listtasks"},
      {"list_tasks", "listtasks", "listtasks"},
      {"get-sessions", "getsessions", "getsessions"},
      {" Get.Sessions ", "getsessions", "getsessions"},
      {"GetSessionsAsync", "getsessionsasync", "getsessions"},
      {"async", "async", ""},
      {"StreamEventsAsyncAsync", "streameventsasyncasync", "streameventsasync"},
      // Unicode letters and numbers are kept and fully lower-cased (Ⅻ is a number letter).
      {"Straße_Ⅻ", "straßeⅻ", "straßeⅻ"},
      {"Get\xff\x80Item", "getitem", "getitem"},
  };
  for (const auto& c : cases) {
    const ConnectMethodName name = normalize_connect_method(c.segment);
    EXPECT_EQ(name.key, c.key) << c.segment;
    EXPECT_EQ(name.method, c.method) << c.segment;
  }
}

std::string envelope(std::string_view payload) { return encode_connect_envelope(kConnectMessageFlag, payload); }

TEST(ConnectRequestDecoding, BodiesEnvelopesAndQueries) {
  const std::string padded_limit = R"({"limit": 10})";
  ASSERT_EQ(padded_limit.size(), 13u);
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    json expected;
  };
  const Case cases[] = {
      {"plain JSON body", R"( {"a":[1,2]} )", "token=x", {{"a", {1, 2}}}},
      {"scalar body", "42", "", 42},
      {"one envelope frame", envelope(padded_limit), "", {{"limit", 10}}},
      {"later frames ignored", envelope("[1]") + envelope("[2]"), "", {1}},
      {"flag byte not examined", "\x02" + envelope("true").substr(1), "", true},
      {"three non-JSON bytes", "abc", "", nullptr},
      {"four bytes", "{\"a\"", "", nullptr},
      {"frame payload not JSON", envelope("nope"), "", nullptr},
      {"length past the end: whole body again", std::string("\x00\x00\x00\x00\x09{}", 7), "", nullptr},
      {"trailing characters", "{}  xyz", "", nullptr},
      {"not UTF-8", "[\"\xff\xfe\xfd\"]", "", nullptr},
      {"message parameter", "", "message=%7B%22sessionId%22%3A%22ses_1%22%7D&limit=5", {{"sessionId", "ses_1"}}},
      {"message not JSON", "", "message=hello", nullptr},
      {"parameters as strings",
       "",
       "sessionId=ses_1&limit=5&token=t",
       {{"limit", "5"}, {"sessionId", "ses_1"}, {"token", "t"}}},
      {"no parameters", "", "", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_connect_request(parse_query(c.query), c.body), c.expected) << c.name;

  // Query values stay strings, and the object is written in key order.
  EXPECT_EQ(decode_connect_request(parse_query("sessionId=ses_1&limit=5"), "").dump(),
            R"({"limit":"5","sessionId":"ses_1"})");
}

TEST(ConnectEnvelope, HeaderOfA300BytePayload) {
  const std::string frame = encode_connect_envelope(kConnectMessageFlag, std::string(300, 'x'));
  ASSERT_EQ(frame.size(), 305u);
  EXPECT_EQ(frame.substr(0, 5), std::string("\x00\x00\x00\x01\x2C", 5));
}

// A message written in place is the envelope of its compact text, byte for byte; one whose text
// cannot be written (not UTF-8) goes with an empty payload.
TEST(ConnectEnvelope, AMessageWrittenInPlaceIsTheEnvelopeOfItsText) {
  const nlohmann::json message = {{"type", "CUSTOM"},
                                  {"value", {{"n", -1.5}, {"big", 1e300}, {"list", {1, "two", nullptr}}}},
                                  {"text", std::string(1 << 20, 'x') + "\"\\\n\u00e9\u2028"}};
  EXPECT_EQ(encode_connect_message(kConnectMessageFlag, message), envelope(message.dump()));
  EXPECT_EQ(encode_connect_message(kConnectMessageFlag, nlohmann::json{{"text", "bad \xff"}}),
            std::string("\x00\x00\x00\x00\x00", 5));
}

// The length field has four bytes: a payload past them is refused before anything is written or
// read, never announced short (the view below claims more bytes than it holds, which only a
// read would notice).
TEST(ConnectEnvelope, APayloadLongerThanItsLengthFieldIsRefused) {
  const char held[8] = {};
  const std::string_view past(held, std::size_t{1} << 32);
  EXPECT_THROW(encode_connect_envelope(kConnectMessageFlag, past), std::length_error);
}

TEST_F(ConnectHandler, WrongTokenIsRefusedBeforeAnyLookup) {
  auto tasks = std::make_shared<FakeTasks>();
  for (const char* method : {"DoSomething", "ListTasks", "StreamEvents"}) {
    const Response r = call(method, "{}", {}, with_token("wrong"), tasks);
    EXPECT_EQ(r.status, 401u) << method;
    EXPECT_EQ(r.body, R"({"code":"unauthenticated","message":"authorization token invalid or missing"})");
    EXPECT_FALSE(r.stream.has_value());
  }
  EXPECT_TRUE(tasks->seen.is_null());
  // The query parameter is one of the token's sources.
  EXPECT_EQ(call("DoSomething", {}, {{"token", kToken}}, Headers{}).status, 200u);
}

TEST_F(ConnectHandler, MethodsNobodyHandlesGetDefaults) {
  struct Case {
    const char* method;
    const char* body;
  };
  const Case cases[] = {
      {"ListWidgets", "[]"},
      {"GetWidget", R"({"items":[]})"},
      {"DoSomething", R"({"success":true})"},
      {"ListSkillModules", "[]"},
      {"refresh_skills", "[]"},
      {"ListToolModules", R"({"loadedToolModules":[],"modules":[]})"},
      {"StreamEventsAsync", R"({"success":true})"},  // the key keeps the suffix: no stage takes it
  };
  for (const auto& c : cases) {
    const Response r = call(c.method);
    EXPECT_EQ(r.status, 200u) << c.method;
    EXPECT_EQ(r.body, c.body) << c.method;
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.headers.get("connect-protocol-version"), "1");
  }
}

TEST_F(ConnectHandler, TaskMethodsAnswerOrClassifyTheFailure) {
  auto ok = std::make_shared<FakeTasks>();
  Response r = call("ListTasks", {}, {{"limit", "5"}}, with_token(), ok);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_json(r), json({{"op", "list"}}));
  EXPECT_EQ(ok->seen["request"], json({{"limit", "5"}}));
  EXPECT_EQ(body_json(call("get_task_async", R"({"taskId":"t1"})", {}, with_token(), ok)), json({{"op", "get"}}));
  EXPECT_EQ(ok->seen["request"], json({{"taskId", "t1"}}));

  struct Case {
    std::string failure;
    unsigned status;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"[NOT_FOUND] task 't9' not found", 404, "not_found", "[NOT_FOUND] task 't9' not found"},
      {"[ALREADY_EXISTS] task exists", 409, "already_exists", "[ALREADY_EXISTS] task exists"},
      {"disk on fire", 500, "internal", "disk on fire"},
      {"panic", 500, "internal", "[INTERNAL] blocking io task 'connect.get_task' panicked: boom"},
  };
  for (const auto& c : cases) {
    r = call("GetTask", "{}", {}, with_token(), std::make_shared<FakeTasks>(c.failure));
    EXPECT_EQ(r.status, c.status) << c.failure;
    EXPECT_EQ(body_json(r), json({{"code", c.code}, {"message", c.message}})) << c.failure;
  }
}

TEST_F(ConnectHandler, TaskMethodsOnEveryServicePathWithoutTaskService) {
  auto router = build_router(state_);
  for (const char* path : {"/velquine.v1.hostservice/ListTasks", "/velquine.v1.ChatService/list_tasks",
                           "/velquine.v1.HostService/GetTask"}) {
    Request req;
    req.method = "POST";
    req.target = path;
    req.headers = with_token();
    req.headers.add("host", "127.0.0.1:4100");
    req.body = "{}";
    const Response r = rt_->block_on(router->handle(std::move(req)));
    EXPECT_EQ(r.status, 503u) << path;
    EXPECT_EQ(r.body, R"({"code":"unavailable","message":"[UNAVAILABLE] task service is not running"})") << path;
  }
}

// A message frame's payload as JSON.
json message_payload(const std::string& frame) {
  EXPECT_GE(frame.size(), 5u);
  EXPECT_EQ(frame[0], '\x00');
  std::uint32_t n = 0;
  for (int i = 1; i < 5; ++i) n = (n << 8) | static_cast<unsigned char>(frame[i]);
  EXPECT_EQ(n + 5, frame.size());
  return json::parse(frame.substr(5));
}

const std::string kEndFrame("\x02\x00\x00\x00\x02{}", 7);

class ConnectEventStream : public ConnectHandler {
 protected:
  void SetUp() override { state_->events = bus_; }

  // Starts the stream, then publishes `events` (the subscription is taken before the reply).
  Response start(const std::string& request, int events = 0, const char* method = "StreamEvents") {
    Response r = call(method, request);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("content-type"), "application/connect+json");
    EXPECT_TRUE(r.stream.has_value());
    for (int i = 0; i < events; ++i) bus_->publish(new_daemon_event("turn_started", {{"sessionId", "s"}, {"n", i}}));
    return r;
  }

  void expect_greeting(Response& r) {
    const auto frame = next_frame(r);
    ASSERT_TRUE(frame.has_value());
    const json greeting = message_payload(*frame);
    EXPECT_EQ(greeting["event"], "connected");
    EXPECT_EQ(greeting["payloadJson"], R"({"message":"ready"})");
    EXPECT_TRUE(greeting.contains("seq"));
  }

  std::shared_ptr<EventBus> bus_ = EventBus::create();
};

TEST_F(ConnectEventStream, OnceSendsTheGreetingThenTheEndFrame) {
  Response r = start(R"({"once":true})", 2);
  expect_greeting(r);
  EXPECT_EQ(next_frame(r), kEndFrame);
  EXPECT_EQ(next_frame(r), std::nullopt);
}

TEST_F(ConnectEventStream, CountLimitsTheFramesGreetingIncluded) {
  Response r = start(R"({"count":3,"once":true})", 5, "event_stream");
  expect_greeting(r);
  for (int i = 0; i < 2; ++i) {
    const auto frame = next_frame(r);
    ASSERT_TRUE(frame.has_value());
    const json event = message_payload(*frame);
    EXPECT_EQ(event["eventType"], "turn_started");
    EXPECT_EQ(event["n"], i);
  }
  EXPECT_EQ(next_frame(r), kEndFrame);
  EXPECT_EQ(next_frame(r), std::nullopt);

  Response zero = start(R"({"max_events":0})");
  expect_greeting(zero);
  EXPECT_EQ(next_frame(zero), kEndFrame);
}

TEST_F(ConnectEventStream, WithoutLimitRunsUntilTheBusCloses) {
  // A count of another type hides maxEvents, and `once` is not true: no limit.
  Response r = start(R"({"count":"3","maxEvents":1,"once":1})", 3);
  expect_greeting(r);
  for (int i = 0; i < 3; ++i) {
    const auto frame = next_frame(r);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(message_payload(*frame)["n"], i);
  }
  state_->events.reset();
  bus_.reset();
  EXPECT_EQ(next_frame(r), std::nullopt);  // closed bus: no end frame
}

TEST_F(ConnectEventStream, ASlowClientMissesNothingTheBusHeld) {
  // While nobody reads, the forwarder keeps taking events from the bus into the answer's queue
  // (bounded by bytes, not by a count of chunks): it never waits for the client, so its
  // subscription does not fall behind the bus and the client later reads every event, in order.
  const int published = static_cast<int>(kEventChannelCapacity) + 500;
  Response r = start(R"({"count":200})", published);
  expect_greeting(r);
  std::vector<int> seen;
  for (auto frame = next_frame(r); frame && *frame != kEndFrame; frame = next_frame(r))
    seen.push_back(message_payload(*frame)["n"].get<int>());
  ASSERT_EQ(seen.size(), 199u);
  for (int i = 0; i < 199; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(bus_->lag_stats()->control_lagged_total.load(), 0u);
}

TEST_F(ConnectEventStream, WithoutABusTheGreetingIsFollowedByTheEndFrame) {
  state_->events.reset();
  Response r = start("{}");
  expect_greeting(r);
  EXPECT_EQ(next_frame(r), kEndFrame);
  EXPECT_EQ(next_frame(r), std::nullopt);
}

TEST_F(ConnectEventStream, ClientGoneReleasesTheSubscription) {
  {
    Response r = start("{}");
    expect_greeting(r);
    EXPECT_EQ(bus_->control_sender().receiver_count(), 1u);
  }
  // The forwarder notices the dropped body while the bus is quiet.
  for (int i = 0; i < 200 && bus_->control_sender().receiver_count() != 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(bus_->control_sender().receiver_count(), 0u);
}

}  // namespace
}  // namespace vq::http
