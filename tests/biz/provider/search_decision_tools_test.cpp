// The web search and decision tools: argument checks, the tool policy, the walk over the
// category's targets and accounts with failover, and the reading of the driver's answers.
#include <gtest/gtest.h>

#include "biz/tool/core_tools.hpp"
#include "common/runtime/runtime.hpp"
#include "support/provider/fakes.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;
using provider::DriverToolKind;

class FixedModelSettings final : public ModelSettingsRepository {
 public:
  explicit FixedModelSettings(json document) : document_(std::move(document)) {}
  json get_model_settings() override { return document_; }
  void save_model_settings(const json&) override {}
  json update_category_settings(const json&) override { return document_; }
  json update_root_settings(const json&) override { return document_; }
  json get_user_profile() override { return json::object(); }

 private:
  json document_;
};

json settings_with(const std::string& category, json extra = json::object()) {
  json doc{{"categories",
            {{category,
              {{"defaultGroupId", "g"},
               {"primaries", json::array({json{{"id", "g"},
                                               {"providerInstanceId", "off"},
                                               {"modelId", "m-off"},
                                               {"wireProtocol", "acme-chat"},
                                               {"fallbacks", json::array({json{{"providerInstanceId", "p"},
                                                                               {"modelId", "m-p"},
                                                                               {"wireProtocol", "acme-chat"}}})}}})}}}}}};
  doc.update(extra);
  return doc;
}

const json kInstances = json::array(
    {json{{"name", "off"}, {"enabled", false}, {"driverKey", "acme"}, {"protocols", {"acme-chat"}}, {"key", "k-off"}},
     json{{"name", "p"},
          {"driverKey", "acme"},
          {"protocols", {"acme-chat"}},
          {"accounts", json::array({json{{"id", "a1"}, {"key", "k1"}}, json{{"id", "a2"}, {"key", "k2"}}})}}});

class DriverRoutedToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = rt::Runtime::create({.worker_threads = 2});
    extension::ProviderDriverSpec spec;
    spec.id = "acme";
    spec.driver_key = "acme";
    spec.default_protocols = {"acme-chat"};
    spec.search_tool = "search";
    spec.decide_tool = "decide";
    executor = std::make_shared<test::ScriptedDriverExecutor>(std::vector<extension::ProviderDriverSpec>{spec});
    providers = std::make_shared<test::MemoryProviderSettings>(kInstances);
  }
  ToolOutput run(DriverRoutedTool::Kind kind, json settings, json arguments, bool attach = true) {
    ProviderToolHandles handles{std::make_shared<FixedModelSettings>(std::move(settings)), providers,
                                attach ? executor : nullptr};
    DriverRoutedTool tool(kind, handles);
    return runtime->block_on(tool.execute(std::move(arguments)));
  }
  ToolOutput search(json arguments, json settings = settings_with("search")) {
    return run(DriverRoutedTool::Kind::search, std::move(settings), std::move(arguments));
  }
  ToolOutput decide(json arguments) {
    return run(DriverRoutedTool::Kind::decision, settings_with("decision"), std::move(arguments));
  }
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<test::ScriptedDriverExecutor> executor;
  std::shared_ptr<test::MemoryProviderSettings> providers;
};

TEST_F(DriverRoutedToolTest, SearchArgumentsAndPolicy) {
  struct Case {
    json arguments;
    std::string message;
  } cases[] = {
      {json::array(), "SEARCH_INVALID_ARGUMENT: Arguments must be an object."},
      {json{{"query", "x"}, {"maxResults", 2}}, "SEARCH_INVALID_ARGUMENT: Unknown search argument."},
      {json{{"query", "   "}}, "SEARCH_INVALID_ARGUMENT: query must be a non-empty string."},
      {json{{"query", "x"}, {"max_results", 0}}, "SEARCH_INVALID_ARGUMENT: max_results must be an integer between 1 and 10."},
      {json{{"query", "x"}, {"max_results", 11}}, "SEARCH_INVALID_ARGUMENT: max_results must be an integer between 1 and 10."},
      {json{{"query", "x"}, {"max_results", 2.5}}, "SEARCH_INVALID_ARGUMENT: max_results must be an integer between 1 and 10."},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.arguments).message, c.message) << c.arguments.dump();
  EXPECT_EQ(search(json{{"query", "x"}}, settings_with("search", {{"toolPolicy", {{"disabledTools", {"HTTP"}}}}})).message,
            "SEARCH_PERMISSION_DENIED: \"@velquine.core:http.search\" is disabled by space tool policy.");
  EXPECT_EQ(search(json{{"query", "x"}}, settings_with("search", {{"toolPolicy", {{"disabledTools", {1}}}}})).message,
            "SEARCH_CONFIG_INVALID: disabledTools entries must be strings.");
  // A list that is there must be an array, null included; a missing one disables nothing.
  EXPECT_EQ(search(json{{"query", "x"}}, settings_with("search", {{"toolPolicy", {{"disabledTools", nullptr}}}})).message,
            "SEARCH_CONFIG_INVALID: toolPolicy.disabledTools must be an array.");
  EXPECT_EQ(run(DriverRoutedTool::Kind::search, settings_with("search"), json{{"query", "x"}}, false).message,
            "SEARCH_DRIVER_UNAVAILABLE: provider driver executor is not configured");
  EXPECT_TRUE(executor->runs().empty());
}

// The disabled first target is skipped; the first account's rejection before submission
// moves on to the second account, whose citations are kept in order without duplicates.
TEST_F(DriverRoutedToolTest, SearchFailsOverAndNormalisesCitations) {
  executor->add(DriverToolKind::search, json{{"success", false}, {"errorCode", "RATE"}, {"definitelyNotSubmitted", true}});
  executor->add(DriverToolKind::search,
                json{{"results", json::array({json{{"url", "ftp://x.org/f"}}, json{{"url", "https://a.org/p"}, {"title", "A"}},
                                              json{{"url", "https://a.org/p"}}, json{{"url", "http://b.org"}, {"snippet", "B"}}})},
                     {"summary", " sum "}});
  const ToolOutput out = search(json{{"query", " news "}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  EXPECT_EQ(out.value["backend"], "acme");
  EXPECT_EQ(out.value["query"], "news");
  EXPECT_EQ(out.value["count"], 2);
  EXPECT_EQ(out.value["results"][0], (json{{"url", "https://a.org/p"}, {"title", "A"}, {"snippet", ""}, {"source", "acme"}}));
  EXPECT_EQ(out.value["results"][1]["url"], "http://b.org/");
  EXPECT_EQ(out.value["summary"], " sum ");
  const auto runs = executor->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].arguments["accountId"], "a1");
  EXPECT_EQ(runs[1].arguments["accountId"], "a2");
  EXPECT_EQ(runs[1].arguments["apiKey"], "k2");
  EXPECT_EQ(runs[1].arguments["maxResults"], 5);
  EXPECT_EQ(runs[1].arguments["category"], "search");
  EXPECT_EQ(providers->uses(), (std::vector<std::string>{"p:a1", "p:a2"}));
}

// Each result's URL is parsed as a browser parses it and cited in that serialisation; duplicates
// are found on it. Only http and https URLs with a host are cited.
TEST_F(DriverRoutedToolTest, SearchCitationsAreParsedAndReserialised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Example.COM/a", "https://example.com/a"},
      {"https://example.com:443/a", ""},
      {"https://EXAMPLE.com/a", ""},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"HTTP://b.org:80", "http://b.org/"},
      {"https://c.org/x?q=a b#Part 2", "https://c.org/x?q=a%20b#Part%202"},
      {"https://c.org:8443/./y/../z", "https://c.org:8443/z"},
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"  https://d.org/\u00e9  ", "https://d.org/%C3%A9"},
      {"https://", ""},
      {"mailto:a@b.org", ""},
      {"https://exa mple.com/", ""},
  };
  json results = json::array();
  json expected = json::array();
  for (const auto& [url, cited] : cases) {
    results.push_back(json{{"url", url}});
    if (!cited.empty()) expected.push_back(cited);
  }
  executor->add(DriverToolKind::search, json{{"results", results}});
  const ToolOutput out = search(json{{"query", "x"}, {"max_results", 10}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  json urls = json::array();
  for (const auto& r : out.value["results"]) urls.push_back(r["url"]);
  EXPECT_EQ(urls, expected);

  executor->add(DriverToolKind::search, json{{"results", json::array({json{{"url", "ftp://x.org/f"}}, json{{"url", "https://"}}})}});
  EXPECT_EQ(search(json{{"query", "x"}}).message, "SEARCH_NO_RESULTS: Search driver returned no valid http(s) citations.");
}

TEST_F(DriverRoutedToolTest, SearchRejectionAfterSubmissionEndsTheCall) {
  executor->add(DriverToolKind::search, json{{"error", {{"code", "BOOM"}, {"message", "bad"}}}});
  EXPECT_EQ(search(json{{"query", "x"}}).message, "SEARCH_UPSTREAM_FAILED: BOOM: bad");
  EXPECT_EQ(executor->runs().size(), 1u);
}

TEST_F(DriverRoutedToolTest, DecisionArgumentsAndAnswers) {
  EXPECT_EQ(decide(json{{"state", nullptr}, {"questions", json::array()}}).message,
            "DECISION_INVALID_ARGUMENT: state and questions are required");
  EXPECT_EQ(decide(json{{"questions", json::object()}, {"extra", 1}}).message,
            "DECISION_INVALID_ARGUMENT: state and questions are required");
  EXPECT_EQ(decide(json{{"state", 1}, {"questions", json::object()}, {"extra", 1}}).message,
            "DECISION_INVALID_ARGUMENT: unknown decision argument");
  executor->add(DriverToolKind::decide, json{{"answers", {{"go", true}}}});
  const ToolOutput out = decide(json{{"state", nullptr}, {"questions", {{"go", "?"}}}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  EXPECT_EQ(out.value, (json{{"answers", {{"go", true}}}, {"model", "m-p"}, {"usage", json::object()}}));
  EXPECT_FALSE(executor->runs()[0].arguments.contains("assets"));
  executor->add(DriverToolKind::decide, json{{"answers", nullptr}});
  EXPECT_EQ(decide(json{{"state", 1}, {"questions", json::object()}, {"assets", json::object()}}).message,
            "DECISION_RESPONSE_INVALID: provider driver returned no decision answers");
  EXPECT_TRUE(executor->runs().back().arguments.contains("assets"));
}

}  // namespace
}  // namespace vq::tool
