#include <gtest/gtest.h>

#include <mutex>

#include "biz/provider/provider_driver_executor.hpp"
#include "common/error.hpp"
#include "domain/model/model_event.hpp"
#include "support/error_of.hpp"

namespace vq::provider {
namespace {

using Json = nlohmann::json;
using extension::ProviderDriverSpec;

ProviderDriverSpec spec(std::string id, std::string driver_key, std::vector<std::string> protocols) {
  ProviderDriverSpec s;
  s.id = std::move(id);
  s.driver_key = std::move(driver_key);
  s.default_protocols = std::move(protocols);
  return s;
}

std::vector<InstalledDriver> installed(std::vector<ProviderDriverSpec> specs) {
  std::vector<InstalledDriver> out;
  for (auto& s : specs) out.push_back({"@acme.drivers", std::move(s)});
  return out;
}

// What `select_driver` answers, as the chosen driver's id ("-" for none).
std::string chosen(const std::vector<InstalledDriver>& drivers, const Json& provider, std::optional<std::string> wire) {
  auto found = select_driver(drivers, provider, wire);
  return found ? found->id : "-";
}

TEST(SelectDriver, ByKeyThenNameThenOnlyCandidate) {
  const auto drivers = installed({spec("ACME ", "other", {"openai-chat"}), spec("two", "acme", {" OpenAI-Chat ", "x"}),
                                  spec("solo", "solo-key", {"anthropic"})});
  struct Case {
    const char* what;
    Json provider;
    std::optional<std::string> wire;
    std::string expected;
  };
  const Case cases[] = {
      {"id wins over driverKey, case and blanks ignored", {{"driverKey", "acme"}}, "openai-chat", "ACME "},
      {"key falls back to driverKey", {{"driver_key", "solo-key"}}, std::nullopt, "solo"},
      {"officialProvider is a key", {{"officialProvider", "two"}}, "openai-chat", "two"},
      {"protocol narrows the candidates", {{"driverKey", "solo"}}, "openai-chat", "-"},
      {"type is a key", {{"type", "Solo"}}, "anthropic", "solo"},
      {"generic type: only candidate", {{"type", " Official "}, {"name", "nobody"}}, "anthropic", "solo"},
      {"generic type: two candidates", {{"type", "custom"}, {"name", "nobody"}}, "openai-chat", "-"},
      {"name selects when there is no key", {{"name", "two"}}, "openai-chat", "two"},
      {"unmatched key takes neither name nor only candidate", {{"driverKey", "zzz"}, {"name", "solo"}}, "anthropic", "-"},
      {"empty protocol matches nothing", {{"name", "solo"}}, "", "-"},
      {"blank protocol matches nothing", Json::object(), "  ", "-"},
      {"no protocol: every driver a candidate", {{"name", "acme"}}, std::nullopt, "ACME "},
      {"no key, no name, three candidates", Json::object(), std::nullopt, "-"},
      {"blank key selects nothing", {{"driverKey", " "}}, "anthropic", "-"},
      {"empty strings are passed over", {{"driverKey", ""}, {"driver_key", "solo"}}, std::nullopt, "solo"},
      {"non-string key is passed over", {{"driverKey", 5}, {"type", "two"}}, std::nullopt, "two"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(drivers, c.provider, c.wire), c.expected) << c.what;

  const auto twins = installed({spec("acme", "x", {"p"}), spec(" ACME", "acme2", {"p"}), spec("z", "acme", {"p"})});
  EXPECT_EQ(chosen(twins, {{"driverKey", "acme"}}, "p"), "-") << "two id matches select nothing";
  EXPECT_EQ(chosen(twins, {{"driverKey", "acme2"}}, "p"), " ACME");
  const auto shared_key = installed({spec("a", "k", {"p"}), spec("b", "K", {"p"})});
  EXPECT_EQ(chosen(shared_key, {{"driverKey", "k"}}, "p"), "-") << "two driverKey matches select nothing";
}

TEST(InjectDriverCredentials, CopiesIntoReservedKeysUnlessMasked) {
  struct Case {
    Json arguments;
    Json added;  // the reserved members expected afterwards
  };
  const Case cases[] = {
      {{{"apiKey", "sk-1"}, {"baseUrl", "https://a"}, {"proxy", "socks5://p"}},
       {{"_velquineCredential", "sk-1"}, {"_velquineAllowedBaseUrl", "https://a"}, {"_velquineProxy", "socks5://p"}}},
      {{{"apiKey", "sk-••••1234"}, {"baseUrl", "https://a"}}, {{"_velquineAllowedBaseUrl", "https://a"}}},
      {{{"apiKey", "****"}}, Json::object()},
      {{{"apiKey", " ****** "}}, Json::object()},
      {{{"apiKey", "***"}}, {{"_velquineCredential", "***"}}},
      {{{"apiKey", "ab**"}}, {{"_velquineCredential", "ab**"}}},
      {{{"apiKey", "   "}}, Json::object()},
      {{{"apiKey", ""}, {"key", "k-2"}}, {{"_velquineCredential", "k-2"}}},
      {{{"apiKey", 7}, {"accessToken", "tok"}, {"base_url", "http://b"}},
       {{"_velquineCredential", "tok"}, {"_velquineAllowedBaseUrl", "http://b"}}},
      // The first non-empty key decides; a masked one is not replaced by a later one.
      {{{"apiKey", "••••"}, {"key", "real"}}, Json::object()},
      {{{"proxy", "http://new"}, {"_velquineProxy", "http://old"}}, {{"_velquineProxy", "http://old"}}},
      {{{"proxy", ""}, {"baseUrl", nullptr}}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    Json arguments = c.arguments;
    inject_driver_credentials(arguments);
    Json expected = c.arguments;
    expected.update(c.added);
    EXPECT_EQ(arguments, expected);
  }
  for (Json other : {Json::array({Json{{"apiKey", "k"}}}), Json("apiKey"), Json()}) {
    Json arguments = other;
    inject_driver_credentials(arguments);
    EXPECT_EQ(arguments, other);
  }
}

TEST(DriverResultDocument, AddsOnlyMissingMembers) {
  struct Case {
    const char* what;
    ToolOutput output;
    Json expected;
  };
  const Json stdout_doc = {{"stdout", R"({"errorCode":"QUOTA_DENIED","plan":"pro","stdout":"x"})"}};
  const Case cases[] = {
      {"failed with a document on stdout",
       {"boom", stdout_doc, false},
       {{"stdout", stdout_doc["stdout"]}, {"errorCode", "QUOTA_DENIED"}, {"plan", "pro"}, {"success", false}, {"ok", false},
        {"errorMessage", "boom"}}},
      {"failed with plain stdout",
       {"boom", {{"stdout", "not json"}}, false},
       {{"stdout", "not json"}, {"success", false}, {"ok", false}, {"errorMessage", "boom"}, {"errorCode", "DRIVER_TOOL_FAILED"}}},
      {"stdout is not read on success",
       {std::nullopt, stdout_doc, true},
       {{"stdout", stdout_doc["stdout"]}, {"success", true}, {"ok", true}}},
      {"the tool's own ok is kept", {std::nullopt, {{"ok", false}}, true}, {{"ok", false}, {"success", true}}},
      {"empty object lands under output", {std::nullopt, Json::object(), true}, {{"output", Json::object()}, {"success", true}, {"ok", true}}},
      {"null output adds nothing", {std::nullopt, nullptr, true}, {{"success", true}, {"ok", true}}},
      {"non-object output", {std::nullopt, Json::array({1}), true}, {{"output", Json::array({1})}, {"success", true}, {"ok", true}}},
      {"blank message is no error", {"  ", nullptr, false}, {{"success", false}, {"ok", false}}},
      {"own errorMessage kept, code added",
       {"boom", {{"errorMessage", "own"}}, false},
       {{"errorMessage", "own"}, {"success", false}, {"ok", false}, {"errorCode", "DRIVER_TOOL_FAILED"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_result_document(c.output), c.expected) << c.what;
}

// The extension tool executor as the driver executor sees it: records each run and answers
// from a script.
class FakeTools final : public ToolExecutor {
 public:
  struct Call {
    std::string tool;
    Json arguments;
    bool streaming;
  };

  rt::Task<ToolOutput> execute_once(std::string tool, Json arguments) override {
    record({tool, arguments, false});
    if (refusal) throw Error(*refusal);
    co_return once;
  }
  rt::Task<ToolStream> execute_streaming(std::string tool, Json arguments) override {
    record({tool, arguments, true});
    if (refusal) throw Error(*refusal);
    auto [sender, receiver] = rt::mpsc::unbounded_channel<ToolStreamItem>();
    for (const auto& item : stream) sender.send(item);
    last_sender.emplace(std::move(sender));
    co_return std::move(receiver);
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::optional<std::string> refusal;
  ToolOutput once;
  std::vector<ToolStreamItem> stream;
  std::optional<rt::mpsc::UnboundedSender<ToolStreamItem>> last_sender;

 private:
  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class DriverExecutorTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  std::vector<ToolStreamItem> drain(ToolStream stream) {
    auto read_all = [](ToolStream s) -> rt::Task<std::vector<ToolStreamItem>> {
      std::vector<ToolStreamItem> out;
      while (auto item = co_await s.recv()) out.push_back(std::move(*item));
      co_return out;
    };
    return run(read_all(std::move(stream)));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
  std::shared_ptr<ExtensionDriverExecutor> executor_ = std::make_shared<ExtensionDriverExecutor>(tools_, std::vector<InstalledDriver>{});
  const Json arguments_ = {{"modelId", "m"}, {"apiKey", "sk-secret-1"}, {"baseUrl", "https://api.acme"}, {"proxy", nullptr}};
};

ProviderDriverSpec acme_driver() {
  ProviderDriverSpec s = spec("acme", "acme", {"openai-chat"});
  s.infer_tool = "@acme.drivers:infer";
  s.discover_tool = "@acme.drivers:discover";
  s.quota_tool = "";
  return s;
}

TEST_F(DriverExecutorTest, FindsDriversFromTheInstalledListAsReplaced) {
  extension::ExtensionManifest manifest;
  manifest.id = "@acme.drivers";
  manifest.provider_drivers = {acme_driver(), spec("b", "b", {"anthropic"})};
  const Json provider = {{"name", "我的 Acme"}, {"driverKey", "acme"}};
  EXPECT_FALSE(executor_->find_driver(provider, std::string("openai-chat")));
  executor_->replace_installed_drivers(installed_drivers_of({manifest}));
  ASSERT_EQ(executor_->installed_drivers().size(), 2u);
  EXPECT_EQ(executor_->installed_drivers()[1].extension_id, "@acme.drivers");
  auto found = executor_->find_driver(provider, std::string("openai-chat"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, acme_driver());
  executor_->replace_installed_drivers({});
  EXPECT_FALSE(executor_->find_driver(provider, std::string("openai-chat")));
}

TEST_F(DriverExecutorTest, DriverToolOnceInjectsCredentialsAndBuildsTheDocument) {
  tools_->once = ToolOutput{std::nullopt, {{"models", Json::array({"m1"})}}, true};
  Json document = run(executor_->run_driver_tool_once(acme_driver(), DriverToolKind::discover, arguments_));
  EXPECT_EQ(document, (Json{{"models", Json::array({"m1"})}, {"success", true}, {"ok", true}}));
  auto calls = tools_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "@acme.drivers:discover");
  EXPECT_FALSE(calls[0].streaming);
  Json expected = arguments_;
  expected["_velquineCredential"] = "sk-secret-1";
  expected["_velquineAllowedBaseUrl"] = "https://api.acme";
  EXPECT_EQ(calls[0].arguments, expected);

  // A plain tool run passes the arguments as they are.
  run(executor_->run_tool_once("@acme.drivers:other", arguments_));
  EXPECT_EQ(tools_->calls().at(1).arguments, arguments_);
}

TEST_F(DriverExecutorTest, FailuresAreTextsAndAMissingToolRunsNothing) {
  for (auto kind : {DriverToolKind::quota, DriverToolKind::search, static_cast<DriverToolKind>(9)}) {
    EXPECT_EQ(test::error_of([&] { run(executor_->run_driver_tool_once(acme_driver(), kind, arguments_)); }),
              "provider driver declares no matching execution tool");
    EXPECT_EQ(test::error_of([&] { run(executor_->run_driver_tool_streaming(acme_driver(), kind, arguments_)); }),
              "provider driver declares no matching execution tool");
  }
  EXPECT_TRUE(tools_->calls().empty());

  tools_->refusal = "[NOT_FOUND] tool '@acme.drivers:infer' is not loaded";
  EXPECT_EQ(test::error_of([&] { run(executor_->run_driver_tool_streaming(acme_driver(), DriverToolKind::infer, arguments_)); }),
            *tools_->refusal);
  EXPECT_EQ(test::error_of([&] { run(executor_->run_tool_once("@acme.drivers:infer", arguments_)); }), *tools_->refusal);

  // A tool that runs and fails is a document, not a failure.
  tools_->refusal.reset();
  tools_->once = ToolOutput{"exit status 2", nullptr, false};
  EXPECT_EQ(run(executor_->run_tool_once("t", Json::object())),
            (Json{{"success", false}, {"ok", false}, {"errorMessage", "exit status 2"}, {"errorCode", "DRIVER_TOOL_FAILED"}}));
}

TEST_F(DriverExecutorTest, StreamingRunYieldsFramesAndErrorsInOrder) {
  tools_->stream = {ToolStreamItem::frame(model_event_frame(ModelEvent::content("你好"))),
                    ToolStreamItem::frame(R"({"type":"finish","data":"stop"})"), ToolStreamItem::failure("tool crashed")};
  Json masked = arguments_;
  masked["apiKey"] = "••••cret";
  auto stream = run(executor_->run_driver_tool_streaming(acme_driver(), DriverToolKind::infer, masked));
  auto calls = tools_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "@acme.drivers:infer");
  EXPECT_TRUE(calls[0].streaming);
  EXPECT_FALSE(calls[0].arguments.contains("_velquineCredential"));
  EXPECT_EQ(calls[0].arguments["_velquineAllowedBaseUrl"], "https://api.acme");

  tools_->last_sender.reset();  // the tool ends
  auto items = drain(std::move(stream));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<ModelEvent>(decode_driver_frame(items[0].text)), ModelEvent::content("你好"));
  EXPECT_EQ(std::get<ModelEvent>(decode_driver_frame(items[1].text)), ModelEvent::finish("stop"));
  EXPECT_EQ(items[2], ToolStreamItem::failure("tool crashed"));

  // run_tool_streaming injects too.
  run(executor_->run_tool_streaming("@acme.drivers:infer", arguments_));
  EXPECT_EQ(tools_->calls().at(1).arguments["_velquineCredential"], "sk-secret-1");
}

TEST_F(DriverExecutorTest, DroppingTheStreamStopsTheTool) {
  auto stream = run(executor_->run_driver_tool_streaming(acme_driver(), DriverToolKind::infer, arguments_));
  ASSERT_TRUE(tools_->last_sender);
  EXPECT_FALSE(tools_->last_sender->is_closed());
  { ToolStream dropped = std::move(stream); }
  EXPECT_TRUE(tools_->last_sender->is_closed());
  EXPECT_FALSE(tools_->last_sender->send(ToolStreamItem::frame("late")));
}

TEST_F(DriverExecutorTest, StandInFindsNoDriverAndRunsNoTool) {
  ExtensionDriverExecutor stand_in(std::make_shared<UnavailableToolExecutor>(), {});
  const Json provider = {{"name", "acme"}, {"driverKey", "acme"}};
  EXPECT_FALSE(stand_in.find_driver(provider, std::string("openai-chat")));
  EXPECT_FALSE(stand_in.find_driver(provider, std::nullopt));
  EXPECT_EQ(test::error_of([&] { run(stand_in.run_tool_once("@acme.drivers:discover", arguments_)); }),
            "[UNAVAILABLE] extension tool runtime is not running");
  EXPECT_EQ(test::error_of([&] { run(stand_in.run_driver_tool_streaming(acme_driver(), DriverToolKind::infer, arguments_)); }),
            "[UNAVAILABLE] extension tool runtime is not running");
}

}  // namespace
}  // namespace vq::provider
