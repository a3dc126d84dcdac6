#include "open/http/rest/agents_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace vq::http {
namespace {

using nlohmann::json;

json member(const char* provider, const char* model, const char* protocol) {
  return {{"providerInstanceId", provider}, {"modelId", model}, {"wireProtocol", protocol}};
}

// The model settings with one text group.
json settings_with(json group) { return {{"categories", {{"text", {{"primaries", json::array({std::move(group)})}}}}}}; }

TEST(ModelGroupCheck, SelectorsGroupsAndMembers) {
  json main = member("p1", "m1", "openai-compatible");
  main["id"] = "g1";
  main["name"] = "Main";
  const json providers = json::array({{{"name", "p1"}, {"enabled", "yes"}}, {{"name", "off"}, {"enabled", false}}});

  struct Case {
    const char* what;
    std::string model;
    json settings;
    std::optional<std::string> failure;
  };
  json no_model = main;
  no_model.erase("modelId");
  no_model["fallbacks"] = json::array({member("off", "m2", "anthropic"), member("p1", "m3", "anthropic")});
  json degrade_off = member("missing", "m1", "anthropic");
  degrade_off["id"] = "g1";
  degrade_off["degradeEnabled"] = false;
  degrade_off["fallbacks"] = json::array({member("p1", "m3", "anthropic")});
  json all_bad = member("p1", "m1", "OpenAI-Responses");
  all_bad["id"] = "g1";
  all_bad["fallbacks"] = json::array({json::object(), member("off", "m2", "anthropic")});
  const Case cases[] = {
      {"no group selector", "gpt-4", json(), std::nullopt},
      {"blank", "   ", json(), std::nullopt},
      {"blank group id", "group:   ", json(), "模型组标识不能为空"},
      {"found by id", "group:g1", settings_with(main), std::nullopt},
      {"found by name in another ASCII case", "group: main ", settings_with(main), std::nullopt},
      {"no primaries", "group:g1", json::object(), "空间未配置任何模型组"},
      {"unknown group", "group:zz", settings_with(main), "模型组 zz 不存在于「能力 · 模型」"},
      {"a later fallback passes", "group:g1", settings_with(no_model), std::nullopt},
      {"degrading off: the group's own member only", "group:g1", settings_with(degrade_off),
       "模型组「g1」当前没有可用成员（missing/m1 的供应商未启用或协议不受支持）。请先在「能力 · 模型」启用对应供应商，或为该模型组配置可用的降级成员。"},
      {"every member unusable, lines in order", "group:g1", settings_with(all_bad),
       "模型组「g1」当前没有可用成员（p1/m1 的供应商未启用或协议不受支持；成员缺少供应商、模型或协议；off/m2 "
       "的供应商未启用或协议不受支持）。请先在「能力 · 模型」启用对应供应商，或为该模型组配置可用的降级成员。"},
  };
  for (const auto& c : cases) {
    bool read = false;
    const auto failure = model_group_failure(
        c.model, [&] { read = true; return c.settings; }, [&] { return providers; });
    EXPECT_EQ(failure, c.failure) << c.what;
    if (!c.model.starts_with("group:")) {
      EXPECT_FALSE(read) << c.what << ": settings read without a group";
    }
  }
  const auto unreadable = model_group_failure(
      "group:g1", []() -> json { throw Error("[STORAGE] cannot read models.json"); }, [] { return json::array(); });
  EXPECT_EQ(unreadable, "[STORAGE] cannot read models.json");
}

}  // namespace
}  // namespace vq::http
