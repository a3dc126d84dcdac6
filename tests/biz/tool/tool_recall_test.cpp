// How a turn names and finds its tools: the alias table of core tool ids, the tool policy
// (disabled and unconfigured tools), tool.search over the long tail, tool.invoke with its checks,
// and the labels the user sees.
#include <gtest/gtest.h>

#include <variant>

#include "biz/tool/recall_tool_provider.hpp"
#include "biz/tool/tool_invoke.hpp"
#include "biz/tool/tool_labels.hpp"
#include "biz/tool/tool_policy.hpp"
#include "common/error.hpp"
#include "domain/tool/tool_args.hpp"
#include "support/error_of.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;

TEST(ToolAliasTable, MapsAcceptedFormsAndPassesEverythingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"  tool_search ", "@velquine.core:tool.search"},
      {"@velquine.core:tool.search", "@velquine.core:tool.search"},
      {"TOOL_SEARCH", "TOOL_SEARCH"},
      {"@velquine.core/file.read", "@velquine.core/file.read"},
      {"@velquine/core/file.read", "@velquine.core:file.hash_read"},
      {"agent.memory.delete", "@velquine.core:agent.memory.read"},
      {"agent.notice", "@velquine.core:agent.send_mail"},
      {"agent.request", "@velquine.core:agent.send_mail"},
      {"browser_snapshot", "@velquine.core:browser.read"},
      {"@velquine/core:browser.text", "@velquine.core:browser.read"},
      {"browser.Click", "browser.Click"},
      {"browser.", "browser."},
      {"schedule_runs", "@velquine.core:schedule.runs"},
      {"@velquine.core/knowledge.read", "@velquine.core:knowledge.read"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(tool_alias_table(given), expected) << given;
  EXPECT_EQ(resolve_meta_name("tool_invoke"), std::optional<std::string_view>("@velquine.core:tool.invoke"));
  EXPECT_EQ(resolve_meta_name("tool.invokex"), std::nullopt);
}

std::shared_ptr<ToolPolicySources> sources(json settings, json instances) {
  auto s = std::make_shared<ToolPolicySources>();
  s->settings_document = [settings] { return std::make_shared<const json>(settings); };
  s->provider_instances = [instances] { return std::make_shared<const json>(instances); };
  return s;
}

std::vector<ToolDefinition> defs(std::initializer_list<const char*> names) {
  std::vector<ToolDefinition> out;
  for (const char* n : names) out.push_back(ToolDefinition{n, std::string("does ") + n, json{{"type", "object"}}});
  return out;
}

TEST(ToolPolicy, DisabledBeforeUnconfiguredAndNothingWithoutSources) {
  const auto all = defs({"@velquine.core:shell.run", "@velquine.core:http.search", "@velquine.core:jev.decide",
                         "@velquine.core:image.generate", "@velquine.core:file.list"});
  const json settings{{"toolPolicy", {{"disabledTools", {"shell.run", "@velquine.core:http.search"}}}}};
  const auto excluded = apply_tool_policy(sources(settings, json::array()), all);
  EXPECT_EQ(excluded.at("@velquine.core:shell.run"), "disabled");
  EXPECT_EQ(excluded.at("@velquine.core:http.search"), "disabled");
  EXPECT_EQ(excluded.at("@velquine.core:jev.decide"), "unconfigured");
  EXPECT_EQ(excluded.at("@velquine.core:image.generate"), "unconfigured");
  EXPECT_FALSE(excluded.contains("@velquine.core:file.list"));
  EXPECT_TRUE(apply_tool_policy(nullptr, all).empty());

  // A usable decision target makes jev.decide available.
  const json instances = json::array({json{{"id", "p1"}, {"name", "p1"}}});
  const json decision{{"categories", {{"decision", {{"defaultPrimary", {{"providerInstanceId", "p1"}, {"modelId", "m"}}}}}}}};
  EXPECT_FALSE(apply_tool_policy(sources(decision, instances), all).contains("@velquine.core:jev.decide"));
  const auto kept = filter_definitions_by_policy(sources(settings, json::array()), all);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "@velquine.core:file.list");
}

// A media tool is offered exactly when its category can serve a call: an image model of a ready
// instance without routing serves; routing to an instance without a credential does not.
TEST(ToolPolicy, MediaToolsFollowTheCategorysAvailability) {
  const auto all = defs({"@velquine.core:image.generate", "@velquine.core:video.generate"});
  const json instances = json::array(
      {json{{"name", "p1"}, {"key", "k"}, {"modelObjects", {{{"id", "img"}, {"category", "image"}}}}},
       json{{"name", "p2"}, {"baseUrl", "https://api.example.com/v1"}}});
  const json settings{
      {"categories", {{"video", {{"defaultPrimary", {{"providerInstanceId", "p2"}, {"modelId", "v"}}}}}}}};
  const auto excluded = apply_tool_policy(sources(settings, instances), all);
  EXPECT_FALSE(excluded.contains("@velquine.core:image.generate"));
  EXPECT_EQ(excluded.at("@velquine.core:video.generate"), "unconfigured");
}

// Web search with a usable target: a missing disabled-tools list leaves it on; one that is
// there but no array, null included, makes it unavailable.
TEST(ToolPolicy, ADisabledToolsListThatIsNoArrayTurnsWebSearchOff) {
  const auto all = defs({"@velquine.core:http.search"});
  const json instances = json::array({json{{"id", "p1"}, {"name", "p1"}, {"protocols", {"acme-chat"}}}});
  json settings{{"categories",
                 {{"search",
                   {{"defaultPrimary", {{"providerInstanceId", "p1"}, {"modelId", "m"}, {"wireProtocol", "acme-chat"}}}}}}}};
  EXPECT_FALSE(apply_tool_policy(sources(settings, instances), all).contains("@velquine.core:http.search"));
  settings["toolPolicy"] = json::object();
  EXPECT_FALSE(apply_tool_policy(sources(settings, instances), all).contains("@velquine.core:http.search"));
  for (const json& list : {json(nullptr), json("http")}) {
    SCOPED_TRACE(list.dump());
    settings["toolPolicy"]["disabledTools"] = list;
    EXPECT_EQ(apply_tool_policy(sources(settings, instances), all).at("@velquine.core:http.search"), "unconfigured");
  }
}

TEST(ToolPolicy, ReadingsOfAnUnchangedConfigurationStayEqual) {
  const json settings{{"toolPolicy", {{"disabledTools", {"shell.run"}}}}};
  auto instances = [](int uses, bool enabled) {
    return json::array({json{{"id", "p1"}, {"name", "p1"}, {"enabled", enabled},
                             {"accounts", {{{"id", "a1"}, {"useCount", uses}}}}}});
  };
  const auto reading = read_tool_policy(sources(settings, instances(1, true)));
  EXPECT_TRUE(reading.present);
  // A use of the provider's account changes nothing the policy reads.
  EXPECT_EQ(read_tool_policy(sources(settings, instances(2, true))), reading);
  EXPECT_NE(read_tool_policy(sources(settings, instances(1, false))), reading);
  EXPECT_NE(read_tool_policy(sources(json::object(), instances(1, true))), reading);
  EXPECT_FALSE(read_tool_policy(nullptr).present);
  // Applied to a reading, the policy excludes what it excludes read from the sources.
  const auto all = defs({"@velquine.core:shell.run", "@velquine.core:http.search", "@velquine.core:file.list"});
  std::vector<std::string_view> names;
  for (const auto& d : all) names.push_back(d.name);
  EXPECT_EQ(apply_tool_policy(reading, names), apply_tool_policy(sources(settings, instances(1, true)), all));
}

TEST(ToolSearch, FindsLongTailToolsBestFirst) {
  const auto all = defs({"@velquine.core:shell.run", "@acme.notes:notes.sync", "@acme.notes:notes.list",
                         "@velquine.core:team.member.add", "@velquine.core:image.generate"});
  SearchArgs args;
  json found = search_tool_definitions(all, args, nullptr);
  EXPECT_EQ(found["totalMatched"], 4);  // the core tool is left out of a listing
  EXPECT_EQ(found["totalDeferredTools"], 4);
  EXPECT_EQ(found["tools"][0]["name"], "@acme.notes:notes.list");
  EXPECT_EQ(found["tools"][0]["packageId"], "@acme.notes");
  EXPECT_EQ(found["tools"][0]["invokeCall"]["toolName"], "@acme.notes:notes.list");

  args.query = "RUN";
  found = search_tool_definitions(all, args, nullptr);
  ASSERT_EQ(found["totalMatched"], 1);
  EXPECT_EQ(found["tools"][0]["name"], "@velquine.core:shell.run");
  EXPECT_EQ(found["tools"][0]["isCoreBootstrap"], true);

  args.query = "项目组";
  found = search_tool_definitions(all, args, nullptr);
  ASSERT_EQ(found["totalMatched"], 1);
  EXPECT_EQ(found["tools"][0]["name"], "@velquine.core:team.member.add");

  // Words are separated by any white space, an ideographic space too.
  args.query = "同步\u3000notes.sync";
  found = search_tool_definitions(all, args, nullptr);
  ASSERT_EQ(found["totalMatched"], 1);
  EXPECT_EQ(found["tools"][0]["name"], "@acme.notes:notes.sync");

  args.query.reset();
  args.packageId = "@velquine/core";
  const ToolExclusionMap excluded{{"@velquine.core:image.generate", "unconfigured"}};
  found = search_tool_definitions(all, args, &excluded);
  ASSERT_EQ(found["totalMatched"], 2);
  EXPECT_EQ(found["tools"][0]["name"], "@velquine.core:image.generate");
  EXPECT_EQ(found["tools"][0]["available"], false);
  EXPECT_EQ(found["tools"][0]["unavailableReason"], "unconfigured");
  args.packageId = "ore";
  EXPECT_EQ(search_tool_definitions(all, args, nullptr)["totalMatched"], 0);

  // A limit of 0 behaves as 1, one of 500 as 50.
  args = SearchArgs{};
  std::vector<ToolDefinition> many;
  for (int i = 0; i < 60; ++i) many.push_back(ToolDefinition{"@acme.many:t" + std::to_string(100 + i), "d", json::object()});
  for (const auto& [limit, shown] : {std::pair<std::int64_t, std::size_t>{0, 1}, {500, 50}, {3, 3}}) {
    args.limit = limit;
    const json listed = search_tool_definitions(many, args, nullptr);
    EXPECT_EQ(listed["tools"].size(), shown) << limit;
    EXPECT_EQ(listed["totalMatched"], 60) << limit;
  }
  args.limit.reset();
  EXPECT_EQ(search_tool_definitions(many, args, nullptr)["tools"].size(), 12u);
}

class PlainTool final : public BuiltinTool {
 public:
  explicit PlainTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return ToolDefinition{name_, "plain", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override { co_return ToolOutput{std::nullopt, json{{"ran", name_}}, true}; }

 private:
  std::string name_;
};

// Both meta tools read their arguments with the shared readers: a null flag, a fraction, an
// empty array and a missing tool name are the readers' errors; tool.search's own rule refuses a
// negative limit, which the reader accepts.
TEST(MetaTools, ReadTheirArgumentsWithTheSharedReaders) {
  auto runtime = rt::Runtime::create();
  auto registry = std::make_shared<CoreToolRegistry>(
      std::vector<SharedTool>{std::make_shared<PlainTool>("@velquine.core:file.list"),
                              std::make_shared<PlainTool>("@acme.notes:notes.sync")},
      std::make_shared<ToolLimits>(), ProviderToolHandles{}, nullptr);
  auto recall = std::make_shared<const RecallToolProvider>(registry, nullptr);
  auto run = [&](std::string_view tool, json args) { return runtime->block_on(recall->execute(std::string(tool), args)); };
  const std::string search = "invalid arguments for @velquine.core:tool.search: ";
  const std::string invoke = "invalid arguments for @velquine.core:tool.invoke: ";
  const struct {
    std::string_view tool;
    json args;
    std::string error;
  } refused[] = {
      {kToolSearchId, json{{"query", "notes"}, {"includeCore", nullptr}}, search + "invalid type: null, expected a boolean"},
      {kToolSearchId, json{{"includeUnavailable", nullptr}}, search + "invalid type: null, expected a boolean"},
      {kToolSearchId, json{{"limit", 2.5}}, search + "invalid type: floating point `2.5`, expected i64"},
      {kToolSearchId, json{{"limit", -1}}, search + "limit must be an unsigned integer"},
      {kToolInvokeId, json::array(), invoke + "invalid length 0, expected struct InvokeArgs with 2 elements"},
      {kToolInvokeId, json{{"tool_name", "notes.sync"}}, invoke + "missing field `toolName`"},
  };
  for (const auto& c : refused) EXPECT_EQ(test::error_of([&] { run(c.tool, c.args); }), c.error) << c.args.dump();
  // What the readers accept runs as before: a null query is no query, positional arguments work.
  const ToolOutput found = run(kToolSearchId, json{{"query", nullptr}, {"limit", 1}});
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value["totalMatched"], 1);
  EXPECT_EQ(found.value["tools"][0]["name"], "@acme.notes:notes.sync");
  const ToolOutput ran = run(kToolInvokeId, json::array({"notes.sync", "{}"}));
  ASSERT_TRUE(ran.ok) << ran.message.value_or("");
  EXPECT_EQ(ran.value["ran"], "@acme.notes:notes.sync");
}

TEST(ToolInvoke, DecodesArgumentsAndRefusesWhatCannotRun) {
  const json object{{"a", 1}};
  const std::string text = object.dump();
  const std::string once = json(text).dump();
  const std::string twice = json(once).dump();
  const std::string thrice = json(twice).dump();
  // Stray closers after the object may be set apart by any white space: 8 characters, 12 bytes.
  const std::string spaced = text + "\u3000}\u00a0\"\u3000]'\u2003}";
  for (const auto& given : {text, once, twice, thrice, text + "}", spaced}) {
    const json value = given;
    auto decoded = normalize_invoke_arguments(&value);
    ASSERT_TRUE(std::holds_alternative<json>(decoded)) << given;
    EXPECT_EQ(std::get<json>(decoded), object) << given;
  }
  for (const auto& given : {json(json(thrice).dump()), json(text + std::string(10, '}')), json("5")}) {
    auto refused = normalize_invoke_arguments(&given);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << given.dump();
  }
  const json ten_braces = text + std::string(10, '}');
  EXPECT_TRUE(std::get<std::string>(normalize_invoke_arguments(&ten_braces))
                  .starts_with("arguments JSON string could not be decoded at line 1, column "));

  auto all = defs({"@acme.notes:notes.write", "@acme.notes:notes.list", "@acme.mail:mail.list", "@acme.web:fetch"});
  all[0].parametersSchema = json{{"type", "object"}, {"required", {"path", "content"}}};
  all[3].parametersSchema =
      json{{"anyOf", json::array({json{{"required", {"url"}}}, json{{"required", {"query", "site"}}}})}};
  const auto authorised = std::vector<ToolDefinition>(all.begin(), all.end() - 1);
  auto refusal = [&](const json& args, const std::vector<ToolDefinition>& allowed) {
    auto plan = plan_tool_invoke(args, all, allowed);
    EXPECT_TRUE(std::holds_alternative<ToolOutput>(plan)) << args.dump();
    return std::holds_alternative<ToolOutput>(plan) ? std::get<ToolOutput>(plan) : ToolOutput{};
  };
  auto out = refusal(json{{"toolName", "notes.write"}, {"arguments", {{"path", "a"}}}}, authorised);
  EXPECT_EQ(out.message, "missing required arguments for '@acme.notes:notes.write': content");
  EXPECT_EQ(out.value["missingRequired"], json::array({"content"}));
  out = refusal(json{{"toolName", "@acme.web:fetch"}}, all);
  EXPECT_EQ(out.message, "missing required arguments for '@acme.web:fetch': one of (url | query+site)");
  out = refusal(json{{"toolName", "@acme.web:fetch"}}, authorised);
  EXPECT_EQ(out.value["reason"], "unconfigured");
  out = refusal(json{{"toolName", "tool_invoke"}}, authorised);
  EXPECT_EQ(out.message, "tool.invoke cannot invoke itself");
  out = refusal(json{{"toolName", "list"}}, authorised);  // two tools end in "list"
  EXPECT_EQ(out.message, "authorized tool 'list' was not found");
  // Look-alikes are ranked by the characters they share: "è" shares no character with "é",
  // though both begin with the same byte, so "@x:a" and "@x:è" tie and go by id.
  const auto accents = defs({"@x:\u00e8", "@x:a"});
  out = refusal(json{{"toolName", "@x:\u00e9"}}, accents);
  EXPECT_EQ(out.value["candidates"], json::array({"@x:a", "@x:\u00e8"})) << out.value.dump();
  auto plan = plan_tool_invoke(json{{"toolName", "notes.list"}}, all, authorised);
  ASSERT_TRUE(std::holds_alternative<InvokeTarget>(plan));
  EXPECT_EQ(std::get<InvokeTarget>(plan).tool_id, "@acme.notes:notes.list");
  EXPECT_THROW(plan_tool_invoke(json::object(), all, authorised), vq::Error);

  auto unwrapped = unwrap_tool_invoke_call("tool_invoke", json{{"tool_name", " file.read "}, {"arguments", text}});
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->first, "@velquine.core:file.hash_read");
  EXPECT_EQ(unwrapped->second, object);
  EXPECT_FALSE(unwrap_tool_invoke_call("file.read", json{{"toolName", "x"}}));
}

TEST(ToolLabels, PreferredRegisteredFixedVerbFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"@velquine.core:shell.run", "执行终端命令"}, {"@velquine/core/shell.run", "执行终端命令"},
      {"shell_run", "执行终端命令"},               {"SHELL.RUN", "执行终端命令"},
      {"@velquine.core/file.write", "写入文件"},    {"file-write", "写入文件"},
      {"chat.list", "查询 Vu 会话列表"},           {"@mossfarl.feishu:chat.list", "查询飞书会话列表"},
      {"@acme.notes:notes.sync", "同步数据"},       {"@acme.notes:notes.archive", "调用扩展能力"},
      {"  ", "调用扩展能力"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(tool_display_name(id), label) << id;
  EXPECT_EQ(tool_display_name("x", std::string(" Run tests ")), "Run tests");
  EXPECT_EQ(tool_display_name("shell.run", std::string("tool")), "执行终端命令");
  EXPECT_TRUE(looks_like_tool_id("notes.sync"));
  EXPECT_FALSE(looks_like_tool_id("执行"));
}

}  // namespace
}  // namespace vq::tool
