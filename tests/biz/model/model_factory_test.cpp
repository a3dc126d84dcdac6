#include <gtest/gtest.h>

#include <functional>

#include "biz/model/driver_model.hpp"
#include "biz/model/model_factory.hpp"
#include "biz/model/model_group_model.hpp"
#include "support/provider/fakes.hpp"
#include "support/scripted_driver_tools.hpp"

namespace vq::model {
namespace {

using Json = nlohmann::json;

class FixedModelSettings final : public ModelSettingsRepository {
 public:
  explicit FixedModelSettings(Json document, std::optional<std::string> failure = std::nullopt)
      : document_(std::move(document)), failure_(std::move(failure)) {}
  Json get_model_settings() override {
    if (failure_) throw Error(*failure_);
    return document_;
  }
  void save_model_settings(const Json&) override {}
  Json update_category_settings(const Json&) override { return document_; }
  Json update_root_settings(const Json&) override { return document_; }
  Json get_user_profile() override { return Json::object(); }

 private:
  Json document_;
  std::optional<std::string> failure_;
};

std::string describe(const std::shared_ptr<ChatModel>& model) {
  if (auto driver = std::dynamic_pointer_cast<DriverModel>(model)) {
    const auto& t = driver->target();
    return "driver:" + t.provider_instance_id + "/" + t.model_id + "@" + t.wire_protocol;
  }
  if (auto group = std::dynamic_pointer_cast<ModelGroupModel>(model)) {
    std::string out = "group[";
    for (std::size_t i = 0; i < group->members().size(); ++i) out += (i ? "," : "") + describe(group->members()[i]);
    return out + "]";
  }
  return "?";
}

extension::ProviderDriverSpec driver(std::string key, std::vector<std::string> protocols, bool infers = true) {
  extension::ProviderDriverSpec spec;
  spec.id = key + "-driver";
  spec.driver_key = key;
  spec.default_protocols = std::move(protocols);
  if (infers) spec.infer_tool = key + "_infer";
  return spec;
}

Json base_instances() {
  return Json::array({
      {{"name", "acme"}, {"driverKey", "acme"}, {"protocols", {"openai-chat"}}, {"apiKey", "k"}},
      {{"name", "beta"},
       {"driverKey", "beta"},
       {"protocols", {"anthropic", "openai-chat"}},
       {"apiKey", "k"},
       {"modelObjects",
        Json::array({{{"id", "m-listed"}, {"wireProtocol", "anthropic"}},
                     {{"id", 5}, {"modelId", "m-hidden"}, {"protocol", "anthropic"}}})}},
      {{"name", "off"}, {"enabled", false}, {"protocols", {"openai-chat"}}},
      {{"name", "nodrv"}, {"protocols", {"grpc-x"}}},
      {{"id", "nameless"}, {"driverKey", "acme"}, {"protocols", {"openai-chat"}}},
      {{"name", "legacy"}, {"driverKey", "old"}, {"protocols", {"legacy"}}},
  });
}

Json base_document() {
  const Json beta_fallback = {{"providerInstanceId", "beta"}, {"modelId", "m-b"}, {"wireProtocol", "anthropic"}};
  return {{"categories",
           {{"text",
             {{"defaultPrimary", {{"providerInstanceId", "acme"}, {"modelId", "m-default"}, {"wireProtocol", "openai-chat"}}},
              {"primaries",
               Json::array({{{"id", "g1"},
                             {"name", "Team"},
                             {"providerInstanceId", "acme"},
                             {"modelId", "m-a"},
                             {"wireProtocol", "openai-chat"},
                             {"fallbacks", Json::array({beta_fallback})}},
                            {{"id", "gb"}, {"providerInstanceId", "beta"}, {"modelId", "m-b"}, {"wireProtocol", "anthropic"}},
                            {{"id", "g-off"},
                             {"providerInstanceId", "off"},
                             {"modelId", "x"},
                             {"wireProtocol", "openai-chat"},
                             {"fallbacks", Json::array({beta_fallback})}},
                            {{"id", "g-nodrv"},
                             {"providerInstanceId", "nodrv"},
                             {"modelId", "x"},
                             {"wireProtocol", "grpc-x"},
                             {"fallbacks", Json::array({{{"providerInstanceId", "nodrv"},
                                                         {"modelId", "y"},
                                                         {"wireProtocol", "grpc-x"}}})}},
                            {{"id", "g-ghost"},
                             {"providerInstanceId", "ghost"},
                             {"modelId", "x"},
                             {"wireProtocol", "openai-chat"},
                             {"degradeEnabled", false}}})}}}}}};
}

class ModelFactoryTest : public ::testing::Test {
 protected:
  // A built model's description, or "CODE|message".
  std::string resolve(TextModelQuery query, const std::function<void(Json&)>& tweak = {}, bool with_executor = true,
                      std::optional<std::string> settings_failure = std::nullopt) {
    Json document = base_document();
    if (tweak) tweak(document);
    auto executor = with_executor ? executor_ : nullptr;
    auto factory = std::make_shared<SettingsModelFactory>(
        std::make_shared<FixedModelSettings>(std::move(document), std::move(settings_failure)),
        std::make_shared<test::MemoryProviderSettings>(base_instances()), executor);
    auto go = [](std::shared_ptr<SettingsModelFactory> f, TextModelQuery q) -> rt::Task<std::string> {
      ChatModelResult result = co_await f->resolve_text_model_with(q.provider, q.model, q.wire_protocol);
      if (!result.ok()) co_return result.error().code + "|" + result.error().message;
      co_return describe(result.value());
    };
    return rt_->block_on(go(std::move(factory), std::move(query)));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<provider::ExtensionDriverExecutor> executor_ = std::make_shared<provider::ExtensionDriverExecutor>(
      std::make_shared<test::ScriptedTools>(),
      std::vector<provider::InstalledDriver>{{"@x", driver("acme", {"openai-chat"})},
                                             {"@x", driver("beta", {"anthropic", "openai-chat"})},
                                             {"@x", driver("old", {"legacy"}, false)}});
};

TEST_F(ModelFactoryTest, ExplicitModelsAndGroups) {
  struct Case {
    TextModelQuery query;
    std::string expected;
  };
  const Case cases[] = {
      {{std::nullopt, " group:g1 ", std::nullopt}, "group[driver:acme/m-a@openai-chat,driver:beta/m-b@anthropic]"},
      {{"acme", "group:g1", std::nullopt}, "INVALID_CONFIG|模型组不能同时指定供应商"},
      {{"  ", "group:g1", "openai-chat"}, "INVALID_CONFIG|模型组不能同时指定 wireProtocol"},
      {{std::nullopt, "group:   ", std::nullopt}, "INVALID_CONFIG|模型组标识不能为空"},
      {{std::nullopt, "group:nope", std::nullopt}, "MODEL_NOT_CONFIGURED|model group 'nope' does not exist"},
      {{std::nullopt, "Group:g1", std::nullopt}, "driver:acme/Group:g1@openai-chat"},
      {{std::nullopt, "acme/m-x", std::nullopt}, "driver:acme/m-x@openai-chat"},
      {{"beta", "acme/m-x", std::nullopt}, "INVALID_CONFIG|显式供应商与模型供应商前缀冲突"},
      {{" acme ", "acme/m-x", std::nullopt}, "driver:acme/m-x@openai-chat"},
      {{"beta", "zz/a/b", "anthropic"}, "driver:beta/zz/a/b@anthropic"},
      {{std::nullopt, "acme/ ", std::nullopt}, "INVALID_CONFIG|显式模型标识不能为空"},
      {{"beta", "m-listed", std::nullopt}, "driver:beta/m-listed@anthropic"},
      {{"beta", "m-hidden", std::nullopt},
       "INVALID_ARGUMENT|provider instance 'beta' declares multiple protocols; specify wireProtocol"},
      {{"off", "m", std::nullopt}, "MODEL_TARGET_UNAVAILABLE|provider instance 'off' is disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.query), c.expected) << c.query.model;

  auto no_default_provider = [](Json& d) { d["categories"]["text"]["defaultPrimary"].erase("providerInstanceId"); };
  EXPECT_EQ(resolve({std::nullopt, "m-x", std::nullopt}, no_default_provider),
            "INVALID_CONFIG|显式模型未指定供应商且未配置默认供应商");
}

TEST_F(ModelFactoryTest, DefaultsWhenNoModelIsGiven) {
  auto group_id = [](std::string id) { return [id](Json& d) { d["categories"]["text"]["defaultGroupId"] = id; }; };
  auto drop = [](std::string key) { return [key](Json& d) { d["categories"]["text"]["defaultPrimary"].erase(key); }; };
  auto both = [](std::function<void(Json&)> a, std::function<void(Json&)> b) {
    return [a, b](Json& d) {
      a(d);
      b(d);
    };
  };
  struct Case {
    const char* what;
    TextModelQuery query;
    std::function<void(Json&)> tweak;
    std::string expected;
  };
  const Case cases[] = {
      {"category default primary", {std::nullopt, " ", std::nullopt}, {}, "driver:acme/m-default@openai-chat"},
      {"wire protocol without model", {std::nullopt, "", "openai-chat"}, {}, "INVALID_CONFIG|wireProtocol 需要显式指定 modelId"},
      {"default group by name, any case",
       {std::nullopt, "", std::nullopt},
       group_id(" TEAM "),
       "group[driver:acme/m-a@openai-chat,driver:beta/m-b@anthropic]"},
      {"unknown default group: default primary", {std::nullopt, "", std::nullopt}, group_id("gone"),
       "driver:acme/m-default@openai-chat"},
      {"unknown default group, primary without protocol",
       {std::nullopt, "", std::nullopt},
       both(group_id("gone"), drop("wireProtocol")),
       "INVALID_CONFIG|默认文本模型未配置 wireProtocol"},
      {"provider equal to the default primary's", {"acme", "", std::nullopt}, {}, "driver:acme/m-default@openai-chat"},
      {"provider of another default primary", {"beta", "", std::nullopt}, {},
       "INVALID_CONFIG|显式供应商与默认文本模型供应商冲突"},
      {"provider named by the default group", {"beta", "", std::nullopt}, group_id("gb"), "driver:beta/m-b@anthropic"},
      {"provider without default primary",
       {"acme", "", std::nullopt},
       both(group_id("g1"), drop("providerInstanceId")),
       "INVALID_CONFIG|未选择默认文本模型供应商"},
      {"provider, default primary without model", {"acme", "", std::nullopt}, drop("modelId"),
       "INVALID_CONFIG|未选择默认文本模型"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.query, c.tweak), c.expected) << c.what;
}

TEST_F(ModelFactoryTest, BuildingDropsUnusableTargets) {
  const std::string no_driver = "[DRIVER_NOT_INTEGRATED] 没有已安装驱动声明协议 'grpc-x'";
  const std::string no_infer = "[DRIVER_NOT_INTEGRATED] 驱动 'old' 未声明流式主推理工具";
  const std::string no_executor = "[UNAVAILABLE] 未注入供应商驱动执行端";
  struct Case {
    TextModelQuery query;
    std::string expected;
  };
  const Case cases[] = {
      {{std::nullopt, "group:g-off", std::nullopt}, "driver:beta/m-b@anthropic"},
      {{std::nullopt, "group:g-nodrv", std::nullopt},
       "DRIVER_NOT_INTEGRATED|" + no_driver + "：nodrv/x：" + no_driver + "；nodrv/y：" + no_driver},
      {{std::nullopt, "group:g-ghost", std::nullopt}, "INVALID_CONFIG|没有可用成员：ghost/x 的供应商不存在或未启用"},
      {{"nameless", "m", std::nullopt}, "INVALID_CONFIG|没有可用成员：nameless/m：供应商缺少 name"},
      {{"legacy", "m", std::nullopt}, "DRIVER_NOT_INTEGRATED|" + no_infer + "：legacy/m：" + no_infer},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.query), c.expected) << c.query.model;

  EXPECT_EQ(resolve({std::nullopt, "group:g-off", std::nullopt}, {}, /*with_executor=*/false),
            "UNAVAILABLE|" + no_executor + "：off/x 的供应商不存在或未启用；beta/m-b：" + no_executor);
  EXPECT_EQ(resolve({std::nullopt, "m", std::nullopt}, {}, true, "SETTINGS_INVALID_JSON: models.json line 1"),
            "INVALID_CONFIG|SETTINGS_INVALID_JSON: models.json line 1");
}

TEST(ModelErrorFromText, BracketedCodeOrInvalidConfig) {
  auto line = [](std::string_view text) {
    const ModelError e = model_error_from_text(text);
    return e.code + "|" + e.message;
  };
  EXPECT_EQ(line("[MODEL_NOT_CONFIGURED]  category 'text' has no model groups "),
            "MODEL_NOT_CONFIGURED|category 'text' has no model groups");
  EXPECT_EQ(line("[ X ]"), "X|");
  EXPECT_EQ(line("no code here"), "INVALID_CONFIG|no code here");
  EXPECT_EQ(line("[  ] blank code"), "INVALID_CONFIG|[  ] blank code");
  EXPECT_EQ(line("[unclosed"), "INVALID_CONFIG|[unclosed");
}

}  // namespace
}  // namespace vq::model
