#include "biz/tool/media/media_tools.hpp"

#include "biz/tool/media/media_routing.hpp"
#include "common/error.hpp"
#include "support/error_of.hpp"
#include "support/provider/fakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq::media {
namespace {

using nlohmann::json;

TEST(MediaRouting, CredentialReadiness) {
  extension::ProviderDriverSpec api_key_driver;
  api_key_driver.driver_key = "acme";
  api_key_driver.auth_type = "api_key";
  struct Case {
    json provider;
    bool basic, with_driver;
  };
  for (const Case& c : std::vector<Case>{
           {{{"name", "acme"}}, true, false},
           {{{"name", "x"}, {"baseUrl", "https://user@127.0.0.2:8080/v1"}}, true, true},
           {{{"name", "x"}, {"baseUrl", "http://[::1]:11434"}}, true, true},
           {{{"name", "x"}, {"baseUrl", "https://localhost.example.com"}}, false, false},
           {{{"name", "x"}, {"baseUrl", "https://api"}, {"accounts", {{{"key", "sk-••••"}}}}}, false, false},
           {{{"name", "x"}, {"baseUrl", "https://api"}, {"apiKey", "sk-••••"}}, true, true},
           {{{"name", "x"}, {"baseUrl", "https://api"}, {"enabled", false}, {"key", "k"}}, false, true},
           {{{"name", "x"}, {"baseUrl", "https://api"}, {"credentialStatus", " Configured "}}, true, true},
           {{{"name", "x"}, {"baseUrl", "https://api"}, {"oauth", json::object()}}, false, false}}) {
    EXPECT_EQ(is_provider_credential_ready(c.provider), c.basic) << c.provider.dump();
    EXPECT_EQ(is_provider_credential_ready_for_drivers(c.provider, {api_key_driver}), c.with_driver)
        << c.provider.dump();
  }
}

TEST(MediaRouting, CategoryAvailability) {
  const json ready{{"name", "p"}, {"key", "k"}, {"baseUrl", "https://api"}};
  const json bare{{"name", "q"}, {"baseUrl", "https://api"}};  // no credential
  const auto providers = [&](json models) {
    json p = ready;
    p["modelObjects"] = std::move(models);
    return json::array({p, bare});
  };
  const json target_p{{"providerInstanceId", "p"}, {"modelId", "m"}};
  const json target_q{{"providerInstanceId", "q"}, {"modelId", "m"}};
  struct Case {
    json root, providers;
    std::string category;
    bool available;
  };
  for (const Case& c : std::vector<Case>{
           {json::object(), providers({{{"taskType", "Text-To-VIDEO"}}}), "video", true},
           {json::object(), providers({{{"category", "Video "}}}), "video", true},
           {json::object(), providers({{{"category", "image"}}}), "video", false},
           {{{"categories", {{"video", {{"defaultPrimary", target_p}}}}}}, providers(json::array()), "video", true},
           {{{"categories", {{"video", {{"defaultPrimary", target_q}}}}}}, providers(json::array()), "video", false},
           {{{"categories",
              {{"video",
                {{"primaries",
                  {{{"id", "g"},
                    {"providerInstanceId", "q"},
                    {"modelId", "m"},
                    {"degradeEnabled", "false"},
                    {"fallbacks", {target_p}}}}}}}}}},
            providers(json::array()),
            "video",
            true},
           {{{"categories",
              {{"video",
                {{"primaries",
                  {{{"id", "g"},
                    {"providerInstanceId", "q"},
                    {"modelId", "m"},
                    {"degradeEnabled", false},
                    {"fallbacks", {target_p}}}}}}}}}},
            providers(json::array()),
            "video",
            false},
           {{{"toolPolicy", {{"disabledTools", {" @velquine/core/video.generate "}}}}},
            providers({{{"category", "video"}}}),
            "video",
            false},
           {{{"toolPolicy", {{"disabledTools", {"video.generate"}}}}},
            providers({{{"category", "image"}}}),
            "image",
            true}}) {
    EXPECT_EQ(is_media_category_available(c.root, c.providers, c.category), c.available) << c.root.dump();
  }
}

TEST(MediaTools, ArgumentsAreFoldedIntoInput) {
  struct Case {
    std::string tool;
    json args, expected;
  };
  for (const Case& c :
       std::vector<Case>{{std::string(kImageGenerateTool),
                          {{"prompt", "a"}, {"model", "m"}},
                          {{"model", "m"}, {"input", {{"prompt", "a"}}}}},
                         {std::string(kImageGenerateTool),
                          {{"prompt", "top"}, {"input", {{"prompt", "in"}}}},
                          {{"input", {{"prompt", "in"}}}}},
                         {std::string(kVideoGenerateTool),
                          {{"input", {{"imageUrl", "u"}}}},
                          {{"input", {{"imageUrl", "u"}, {"first_frame", "u"}}}}},
                         {std::string(kVideoGenerateTool),
                          {{"firstFrame", "f"}, {"input", {{"imageUrl", "u"}}}},
                          {{"input", {{"imageUrl", "u"}, {"firstFrame", "f"}, {"first_frame", "f"}}}}},
                         {std::string(kImageGenerateTool), {{"input", "x"}, {"seed", 3}}, {{"input", {{"seed", 3}}}}},
                         {std::string(kImageGenerateTool), json::array({1}), json::array({1})}}) {
    EXPECT_EQ(normalize_media_arguments(c.tool, c.args), c.expected) << c.args.dump();
  }
}

class MediaToolCalls : public ::testing::Test {
 protected:
  MediaToolProvider provider(json root, json providers, bool bound = true) {
    MediaToolServices services{[this](tasks::TaskSubmission s) { return record(std::move(s)); },
                               std::make_shared<test::MemoryModelSettings>(std::move(root)),
                               std::make_shared<test::MemoryProviderSettings>(std::move(providers))};
    tool::ToolCallContext context;
    context.session_id = "ses_1";
    context.turn_id = "turn_1";
    context.workspace_root = "/w";
    context.space_id = "sp_1";
    MediaToolProvider unbound(std::move(services));
    return bound ? unbound.bind(context) : unbound;
  }
  rt::Task<tasks::TaskSubmitted> record(tasks::TaskSubmission s) {
    submissions_.push_back(s);
    co_return tasks::TaskSubmitted{"task-1-1", "queued", s.tool_id};
  }
  ToolOutput call(const MediaToolProvider& p, std::string_view tool, json args) {
    return rt_->block_on(p.execute(std::string(tool), std::move(args)));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 1});
  std::vector<tasks::TaskSubmission> submissions_;
};

TEST_F(MediaToolCalls, RefusalsTheModelCanCorrectAndSubmissions) {
  const json ready = json::array({json{{"name", "p"},
                                       {"key", "k"},
                                       {"baseUrl", "https://api"},
                                       {"modelObjects", {{{"id", "m"}, {"category", "video"}}}}}});
  const json other_ready = json::array({json{{"name", "p"}, {"key", "k"}, {"baseUrl", "https://api"}}});
  const json disabled{{"toolPolicy", {{"disabledTools", {"video.generate"}}}}};
  struct Case {
    std::string tool;
    json root, providers, args;
    std::string message;  // "" for a submission
  };
  const std::string video(kVideoGenerateTool), speech(kAudioGenerateTool), music(kMusicGenerateTool);
  for (const Case& c :
       std::vector<Case>{{video, json::object(), ready, {{"prompt", "a cat"}}, ""},
                         {video,
                          json::object(),
                          ready,
                          {{"prompt", "x"}, {"session_id", "s"}},
                          "[INVALID_ARGUMENT] session is taken from the trusted turn, not tool arguments"},
                         {video,
                          json::object(),
                          ready,
                          {{"input", {{"prompt", "  "}}}},
                          "[INVALID_ARGUMENT] input.prompt must be a non-empty string"},
                         {speech,
                          json::object(),
                          ready,
                          {{"text", ""}, {"prompt", "p"}},
                          "[INVALID_ARGUMENT] input.text must be a non-empty string"},
                         {music,
                          json::object(),
                          json::array(),
                          {{"idea", "a song"}},
                          "[INVALID_CONFIG] @velquine.core:music.generate is not configured: no enabled "
                          "credential-ready provider or routing "
                          "is available for 'music'"},
                         {music, json::object(), other_ready, {{"idea", "a song"}, {"model", "p/m"}}, ""},
                         {music,
                          json::object(),
                          json::array(),
                          {{"idea", "a song"}, {"model", "p/m"}},
                          "[INVALID_CONFIG] @velquine.core:music.generate cannot submit: no enabled credential-ready "
                          "media provider is "
                          "configured"},
                         {video,
                          disabled,
                          ready,
                          {{"prompt", "p"}, {"model", "p/m"}},
                          "[INVALID_CONFIG] @velquine.core:video.generate is disabled by toolPolicy.disabledTools"}}) {
    const std::size_t before = submissions_.size();
    const ToolOutput out = call(provider(c.root, c.providers), c.tool, c.args);
    if (c.message.empty()) {
      ASSERT_TRUE(out.ok) << out.message.value_or("");
      EXPECT_EQ(out.value["taskId"], "task-1-1");
      EXPECT_EQ(out.value["mode"], "async");
      EXPECT_GE(out.value["submittedAtUnixMs"].get<std::int64_t>(), 0);
      EXPECT_EQ(submissions_.size(), before + 1);
    } else {
      EXPECT_FALSE(out.ok) << c.args.dump();
      EXPECT_EQ(out.message.value_or(""), c.message);
      EXPECT_EQ(submissions_.size(), before) << c.args.dump();
    }
  }
  const auto& first = submissions_.front();
  EXPECT_EQ(first.input, json({{"input", {{"prompt", "a cat"}}}}));
  EXPECT_EQ(first.origin->id, "ses_1");
  EXPECT_EQ(first.origin->context["workspaceRoot"], "/w");
  EXPECT_EQ(first.origin->context["spaceId"], "sp_1");
  EXPECT_EQ(first.origin->context["originTurnId"], "turn_1");
  EXPECT_EQ(
      call(provider(json::object(), ready), music, {{"idea", std::string(70, 'x')}, {"model", "p/m"}}).value["summary"],
      std::string(60, 'x'));

  // Outside a turn nothing is submitted; the listing needs no turn; other names are unknown.
  const ToolOutput unbound = call(provider(json::object(), ready, false), video, {{"prompt", "p"}});
  EXPECT_EQ(unbound.message.value_or(""),
            "[UNAUTHENTICATED] media generation requires a trusted session; direct tool RPC cannot submit");
  EXPECT_TRUE(call(provider(json::object(), ready, false), kVideoModelListTool, json::object()).ok);
  EXPECT_EQ(test::error_of([&] { call(provider(json::object(), ready), "@velquine.core:image.edit", json::object()); }),
            "[NOT_FOUND] unknown media tool: @velquine.core:image.edit");
}

TEST_F(MediaToolCalls, OriginContextComesFromTheTrustedTurn) {
  struct Case {
    std::string name;
    tool::ToolCallContext context;
    json args;
    json expected;  // the origin members checked, and the submission's space
  };
  auto turn = [](std::optional<std::string> space, std::optional<std::string> project, std::optional<std::string> team) {
    tool::ToolCallContext c;
    c.session_id = "ses_1";
    c.turn_id = "turn_1";
    c.workspace_root = "/w";
    c.agent_id = "agt_1";
    c.text_provider = "prov_1";
    c.text_model = "m-1";
    c.space_id = std::move(space);
    c.project_id = std::move(project);
    c.team_id = std::move(team);
    return c;
  };
  const std::string team = "team_0123456789abcdef0123456789abcdef";
  auto bound = turn("space_a", "space_a", std::nullopt);
  bound.work_item_id = " wi_1 ";
  bound.goal_id = "goal_1";
  for (const Case& c : std::vector<Case>{
           {"space turn",
            turn("space_a", "space_a", std::nullopt),
            {{"prompt", "p"}, {"workItemId", " wi_arg "}, {"goalId", " "}},
            {{"spaceId", "space_a"}, {"teamId", nullptr}, {"projectId", "space_a"}, {"workItemId", "wi_arg"},
             {"goalId", nullptr}, {"agentId", "agt_1"}, {"textProvider", "prov_1"}, {"textModel", "m-1"},
             {"submittedSpace", "space_a"}}},
           {"team turn: the project names the team",
            turn("space_default", team, team),
            {{"prompt", "p"}},
            {{"spaceId", "space_default"}, {"teamId", team}, {"projectId", team}, {"submittedSpace", team}}},
           {"no space of its own: the project's",
            turn(std::nullopt, "space_b", std::nullopt),
            {{"prompt", "p"}},
            {{"spaceId", "space_b"}, {"teamId", nullptr}, {"projectId", "space_b"}}},
           {"a team id in the space field is no space",
            turn(team, team, std::nullopt),
            {{"prompt", "p"}},
            {{"spaceId", nullptr}, {"teamId", team}, {"projectId", team}}},
           {"binding wins over an equal argument",
            bound,
            {{"prompt", "p"}, {"workItemId", "wi_1"}, {"goalId", "goal_1"}},
            {{"workItemId", "wi_1"}, {"goalId", "goal_1"}}},
       }) {
    submissions_.clear();
    MediaToolServices services{[this](tasks::TaskSubmission s) { return record(std::move(s)); }, nullptr, nullptr};
    const ToolOutput out = call(MediaToolProvider(services).bind(c.context), kImageGenerateTool, c.args);
    ASSERT_TRUE(out.ok) << c.name << ": " << out.message.value_or("");
    ASSERT_EQ(submissions_.size(), 1u) << c.name;
    const json& origin = submissions_[0].origin->context;
    for (const auto& [key, value] : c.expected.items()) {
      if (key == "submittedSpace") {
        EXPECT_EQ(submissions_[0].space_id, value.get<std::string>()) << c.name;
      } else {
        EXPECT_EQ(origin[key], value) << c.name << ": " << key;
      }
    }
  }

  // An argument naming another work item or goal than the turn's binding submits nothing.
  for (const auto& [args, message] : std::vector<std::pair<json, std::string>>{
           {{{"prompt", "p"}, {"workItemId", "wi_2"}},
            "[PERMISSION_DENIED] workItemId cannot override the trusted turn binding"},
           {{{"prompt", "p"}, {"goalId", "goal_2"}}, "[PERMISSION_DENIED] goalId cannot override the trusted turn binding"},
       }) {
    submissions_.clear();
    MediaToolServices services{[this](tasks::TaskSubmission s) { return record(std::move(s)); }, nullptr, nullptr};
    const ToolOutput out = call(MediaToolProvider(services).bind(bound), kVideoGenerateTool, args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message.value_or(""), message);
    EXPECT_EQ(out.value, json::object());
    EXPECT_TRUE(submissions_.empty()) << message;
  }
}

TEST(MediaTools, DefinitionsKeepTheirOrderAndNumberKinds) {
  const auto defs = media_tool_definitions();
  ASSERT_EQ(defs.size(), 5u);
  EXPECT_EQ(defs[4].name, kVideoModelListTool);
  const json speech = defs[2].parametersSchema["properties"]["input"]["properties"];
  EXPECT_TRUE(speech["speed"]["minimum"].is_number_float());
  EXPECT_TRUE(speech["pitch"]["minimum"].is_number_integer());
  EXPECT_EQ(defs[0].parametersSchema["properties"]["input"]["properties"]["strength"]["maximum"], 1);
  EXPECT_EQ(defs[0].parametersSchema["additionalProperties"], false);
  EXPECT_EQ(defs[0].parametersSchema["properties"]["input"]["additionalProperties"], true);
}

TEST(MediaTools, VideoModelListing) {
  const auto model = [](std::string id, json extra = json::object()) {
    json m{{"id", std::move(id)}, {"category", "video"}};
    m.update(extra);
    return m;
  };
  const json providers = json::array(
      {json{{"name", "zeta"}, {"key", "k"}, {"modelObjects", {model("vendor/seedance-2.5"), model("kling-v2", {{"aliases", {"可灵视频"}}})}}},
       json{{"name", "alpha"},
            {"key", "k"},
            {"modelObjects", {model("veo-3", {{"description", "Google video model"}})}}},
       json{{"name", "nokey"}, {"baseUrl", "https://x"}, {"modelObjects", {model("hidden")}}}});
  const auto list = [&](json args, json root = json::object()) { return list_video_models(root, providers, args); };

  auto all = list(json::object());
  EXPECT_EQ(all.value["totalAvailable"], 3);
  EXPECT_EQ(all.value["models"][0]["selector"], "alpha/veo-3");
  EXPECT_EQ(all.value["defaultRouting"]["autoSelectedSelector"], "alpha/veo-3");
  EXPECT_EQ(all.value["models"][0]["constraintsStatus"], "unknown_upstream");
  EXPECT_FALSE(all.value["models"][0].contains("credentialReady"));

  struct Case {
    json args;
    std::vector<std::string> selectors;
    int total_matched;
  };
  for (const Case& c :
       std::vector<Case>{{{{"limit", 0}}, {"alpha/veo-3"}, 3},
                         {{{"limit", 500}}, {"alpha/veo-3", "zeta/kling-v2", "zeta/vendor/seedance-2.5"}, 3},
                         {{{"model", "seedance-2.5"}}, {"zeta/vendor/seedance-2.5"}, 1},
                         // Names in other scripts keep their letters when matched.
                         {{{"model", "可灵"}}, {"zeta/kling-v2"}, 1},
                         {{{"query", "google nothing"}}, {"alpha/veo-3"}, 1},
                         {{{"query", "nothing\u3000google"}}, {"alpha/veo-3"}, 1},
                         {{{"provider", "ZETA"}}, {"zeta/kling-v2", "zeta/vendor/seedance-2.5"}, 2}}) {
    const auto out = list(c.args);
    ASSERT_TRUE(out.ok) << c.args.dump();
    std::vector<std::string> got;
    for (const auto& m : out.value["models"]) got.push_back(m["selector"]);
    EXPECT_EQ(got, c.selectors) << c.args.dump();
    EXPECT_EQ(out.value["totalMatched"], c.total_matched) << c.args.dump();
  }
  // A limit past 2^63 is large, not absent: it takes the cap of 100, not the default of 30.
  json many = json::array();
  for (int i = 0; i < 40; ++i) many.push_back(model("m-" + std::to_string(i)));
  const json many_providers = json::array({json{{"name", "many"}, {"key", "k"}, {"modelObjects", many}}});
  const auto huge = list_video_models(json::object(), many_providers, {{"limit", std::uint64_t{1} << 63}});
  EXPECT_EQ(huge.value["models"].size(), 40u) << huge.value.dump().substr(0, 200);

  // Indexed mappings: an index may carry one "+"; one past 64 bits is no index.
  const json mapped_providers = json::array({json{
      {"name", "map"},
      {"key", "k"},
      {"modelObjects",
       {model("mapped", {{"parameterMappings",
                          json::array({{{"param", "reference_image[+2]"}},
                                       {{"param", "reference_video[18446744073709551616]"}},
                                       {{"param", "first_frame"}}})}})}}}});
  const auto mapped = list_video_models(json::object(), mapped_providers, json::object());
  ASSERT_TRUE(mapped.ok) << mapped.message.value_or("");
  EXPECT_EQ(mapped.value["models"][0]["referenceConstraints"]["referenceSlots"],
            (json{{"reference_images", 3}, {"first_frame", 1}}))
      << mapped.value.dump();
  const auto missing = list({{"model", "sora"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.message->starts_with("video model 'sora' was not found; closest candidates: "))
      << *missing.message;
  EXPECT_EQ(missing.value["candidates"].size(), 3u);

  const auto diagnosis = list({{"includeUnconfigured", true}});
  EXPECT_EQ(diagnosis.value["totalAvailable"], 4);
  for (const auto& m : diagnosis.value["models"]) EXPECT_EQ(m["credentialReady"], m["provider"] != "nokey");

  const auto routed = list(json::object(), json{{"categories", {{"video", {{"defaultGroupId", "g"}}}}}});
  EXPECT_FALSE(routed.value["defaultRouting"].contains("note"));
  const auto primary =
      list(json::object(),
           json{{"categories",
                 {{"video", {{"defaultPrimary", {{"providerInstanceId", "zeta"}, {"modelId", "kling-v2"}}}}}}}});
  EXPECT_EQ(primary.value["defaultRouting"]["resolvedSelector"], "zeta/kling-v2");
  EXPECT_EQ(primary.value["defaultRouting"]["defaultPrimaryAvailable"], true);
}

}  // namespace
}  // namespace vq::media
