#include "domain/provider/provider_instance.hpp"

#include <gtest/gtest.h>

#include "domain/provider/model_target.hpp"

namespace vq::provider {
namespace {

using nlohmann::json;

TEST(AliasText, FirstNonBlankStringWinsTrimmed) {
  struct Case {
    json object;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"key", " a "}, {"apiKey", "b"}}, "a"},
      {{{"key", "   "}, {"apiKey", "b"}}, "b"},
      {{{"key", 7}, {"api_key", "c"}}, "c"},
      {{{"key", nullptr}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(alias_text(c.object, kKeyKeys), c.expected) << c.object;
}

TEST(TruthValues, StrictTrueAndNotFalse) {
  struct Case {
    json value;
    bool strict;
    bool lenient;
  };
  const Case cases[] = {{true, true, true}, {false, false, false}, {"false", false, true},
                        {nullptr, false, true}, {1, false, true}, {"true", false, true}};
  for (const auto& c : cases) {
    json object{{"flag", c.value}};
    EXPECT_EQ(strict_true(object, "flag"), c.strict) << c.value;
    EXPECT_EQ(not_false(object, "flag"), c.lenient) << c.value;
  }
  EXPECT_FALSE(strict_true(json::object(), "flag"));
  EXPECT_TRUE(not_false(json::object(), "flag"));
}

TEST(PlaceholderKey, MaskedBlankOrMissing) {
  struct Case {
    std::string text;
    bool placeholder;
  };
  const Case cases[] = {
      {"", true},           {"   ", true},        {"\u2022\u2022\u2022\u2022abcd", true},
      {"sk-\u2022x", true}, {"****", true},       {" ****** ", true},
      {"***", false},       {"sk-1234", false},   {"**a*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_placeholder_key(c.text), c.placeholder) << c.text;
  const json number = 5;
  const json real = "sk-real";
  EXPECT_TRUE(is_placeholder_key(nullptr));
  EXPECT_TRUE(is_placeholder_key(&number));
  EXPECT_FALSE(is_placeholder_key(&real));
}

TEST(OAuthValue, EmptyUnlessObjectWithEntriesOrNonBlankString) {
  struct Case {
    json value;
    bool empty;
  };
  const Case cases[] = {{json::object(), true}, {{{"token", "t"}}, false}, {"  ", true},
                        {"tok", false},         {nullptr, true},           {json::array({1}), true},
                        {42, true}};
  for (const auto& c : cases) EXPECT_EQ(is_empty_oauth(&c.value), c.empty) << c.value;
  EXPECT_TRUE(is_empty_oauth(nullptr));
}

TEST(AccountAuthType, AccountThenInstanceThenOAuthPresence) {
  struct Case {
    json account;
    json instance;
    std::string expected;
  };
  const Case cases[] = {
      {{{"authType", "oauth"}}, {{"auth_type", "x"}}, "oauth"},
      {{{"auth_type", " custom "}}, json::object(), "custom"},
      {{{"authType", " "}}, {{"auth_type", "bearer"}}, "bearer"},
      {{{"oauth", json::object()}}, json::object(), "oauth"},
      {json::object(), {{"oauth", "tok"}}, "oauth"},
      // The account's own null oauth hides the instance's.
      {{{"oauth", nullptr}}, {{"oauth", "tok"}}, "api_key"},
      {json::object(), json::object(), "api_key"},
  };
  for (const auto& c : cases) EXPECT_EQ(account_auth_type(c.account, c.instance), c.expected) << c.account;
}

TEST(ProviderAccounts, ReadsEveryAcceptedKeyAndInheritsFromInstance) {
  const json instance = {
      {"name", "acme"},
      {"apiKey", "inst-key"},
      {"base_url", "https://inst"},
      {"proxy", "http://proxy"},
      {"accounts",
       json::array({
           {{"accountId", "a1"}, {"name", "Work"}, {"api_key", "k1"}, {"baseUrl", "https://a1"},
            {"enabled", "no"}, {"preferred", "yes"}},
           42,
           {{"alias", "third"}, {"key", "  "}, {"enabled", false}, {"preferred", true}, {"proxy", "socks5://p"}},
           {{"id", " x "}, {"key", "k4"}, {"base_url", "https://a4"}},
           json::object(),
       })},
  };
  const auto accounts = provider_accounts(instance);
  ASSERT_EQ(accounts.size(), 4u);

  EXPECT_EQ(accounts[0], (ProviderAccount{"a1", "Work", "api_key", "k1", "https://a1", "http://proxy", true, false}));
  EXPECT_EQ(accounts[1],
            (ProviderAccount{"third", "third", "api_key", "inst-key", "https://inst", "socks5://p", false, true}));
  EXPECT_EQ(accounts[2], (ProviderAccount{"x", "x", "api_key", "k4", "https://a4", "http://proxy", true, false}));
  // The last element names no id: its index gives it one.
  EXPECT_EQ(accounts[3].id, "account-4");
  EXPECT_EQ(accounts[3].alias, "account-4");
}

TEST(ProviderAccounts, NonObjectElementsKeepTheirIndex) {
  const json instance = {{"accounts", json::array({json::object(), 3, json::object()})}};
  const auto accounts = provider_accounts(instance);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].id, "account-0");
  EXPECT_EQ(accounts[1].id, "account-2");
}

TEST(ProviderAccounts, ImplicitAccountOfTheSingleCredentialForm) {
  struct Case {
    std::string label;
    json instance;
    std::optional<ProviderAccount> expected;
  };
  const Case cases[] = {
      {"key",
       {{"name", "acme"}, {"key", "k"}, {"baseUrl", "https://b"}, {"proxy", "http://p"}},
       ProviderAccount{"default", "acme", "api_key", "k", "https://b", "http://p", true, true}},
      {"ids and alias",
       {{"name", "acme"}, {"accountId", "main"}, {"alias", "Main"}, {"api_key", "k"}, {"enabled", false}},
       ProviderAccount{"main", "Main", "api_key", "k", std::nullopt, std::nullopt, false, true}},
      {"empty oauth object still counts",
       {{"oauth", json::object()}},
       ProviderAccount{"default", "default", "oauth", std::nullopt, std::nullopt, std::nullopt, true, true}},
      {"null oauth, no key", {{"name", "acme"}, {"oauth", nullptr}}, std::nullopt},
      {"placeholder-free blank key", {{"name", "acme"}, {"key", " "}}, std::nullopt},
      {"non-array accounts fall back", {{"accounts", "x"}, {"key", "k"}, {"id", "i"}},
       ProviderAccount{"i", "i", "api_key", "k", std::nullopt, std::nullopt, true, true}},
  };
  for (const auto& c : cases) {
    const auto accounts = provider_accounts(c.instance);
    if (!c.expected) {
      EXPECT_TRUE(accounts.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(accounts.size(), 1u) << c.label;
    EXPECT_EQ(accounts[0], *c.expected) << c.label;
  }
  EXPECT_TRUE(provider_accounts({{"key", "k"}, {"accounts", json::array()}}).empty());
}

TEST(FindProviderInstance, NameThenIdPerInstanceTrimmedExact) {
  const json instances = json::array({
      {{"name", "first"}, {"id", "shared"}},
      {{"name", " shared "}},
      {{"name", 5}, {"id", " third "}},
      "not an object",
  });
  struct Case {
    std::string id;
    int index;  // -1: none
  };
  const Case cases[] = {{"first", 0}, {" shared", 0}, {"third", 2}, {"First", -1}, {"", -1}, {"missing", -1}};
  for (const auto& c : cases) {
    const json* found = find_provider_instance(instances, c.id);
    if (c.index < 0) {
      EXPECT_EQ(found, nullptr) << c.id;
    } else {
      EXPECT_EQ(found, &instances[static_cast<std::size_t>(c.index)]) << c.id;
    }
  }
}

TEST(Protocols, ListedAndSelected) {
  const json instance = {{"protocols", json::array({" openai ", "", 3, "anthropic"})}};
  EXPECT_EQ(provider_protocols(instance), (std::vector<std::string>{"openai", "anthropic"}));
  EXPECT_TRUE(provider_protocols({{"protocols", "openai"}}).empty());

  EXPECT_EQ(selected_wire_protocol(instance), " openai ");
  EXPECT_EQ(selected_wire_protocol({{"selectedWireProtocol", "gemini"}, {"protocols", {"openai"}}}), "gemini");
  EXPECT_EQ(selected_wire_protocol({{"selectedWireProtocol", 1}, {"protocols", {"openai"}}}), "openai");
  EXPECT_EQ(selected_wire_protocol({{"protocols", json::array({1, "openai"})}}), std::nullopt);
  EXPECT_EQ(selected_wire_protocol(json::object()), std::nullopt);
}

TEST(ReadProviderInstance, EveryFieldByItsRule) {
  const json instance = {
      {"name", " acme "},     {"id", "acme-id"},           {"enabled", "off"},
      {"isDefault", "true"},  {"driver_key", "openai"},    {"protocols", {"openai"}},
      {"api_key", "k"},       {"auth_type", "oauth"},      {"base_url", "https://b"},
      {"proxy", "http://p"},  {"isLocal", true},           {"groupCategory", "text"},
      {"models", json::array({"m1", 2, "m2"})},
  };
  const ProviderInstance read = read_provider_instance(instance);
  EXPECT_EQ(read.name, "acme");
  EXPECT_EQ(read.id, "acme-id");
  EXPECT_TRUE(read.enabled);
  EXPECT_FALSE(read.is_default);
  EXPECT_EQ(read.driver_key, "openai");
  EXPECT_EQ(read.protocols, std::vector<std::string>{"openai"});
  EXPECT_EQ(read.selected_wire_protocol, "openai");
  EXPECT_EQ(read.key, "k");
  EXPECT_EQ(read.auth_type, "oauth");
  EXPECT_EQ(read.base_url, "https://b");
  EXPECT_EQ(read.proxy, "http://p");
  EXPECT_TRUE(read.is_local);
  EXPECT_EQ(read.group_category, "text");
  EXPECT_EQ(read.models, (std::vector<std::string>{"m1", "m2"}));
}

TEST(ReadModelTarget, EveryAcceptedKey) {
  struct Case {
    json value;
    std::optional<ModelTarget> expected;
  };
  const Case cases[] = {
      {{{"providerInstanceId", " p "}, {"modelId", " m "}, {"wireProtocol", " w "}, {"reasoningEffort", "high"},
        {"serviceTier", "flex"}},
       ModelTarget{"p", "m", "w", "high", "flex"}},
      {{{"provider", "p"}, {"model", "m"}, {"protocol", "w"}, {"reasoning_effort", "low"}, {"service_tier", "auto"}},
       ModelTarget{"p", "m", "w", "low", "auto"}},
      // `id` is the last accepted key of the model id.
      {{{"provider", "p"}, {"id", "g1"}}, ModelTarget{"p", "g1", "", std::nullopt, std::nullopt}},
      {{{"providerInstanceId", " "}, {"provider", "p2"}, {"modelId", 3}, {"model", "m2"}},
       ModelTarget{"p2", "m2", "", std::nullopt, std::nullopt}},
      {{{"provider", "p"}}, std::nullopt},
      {{{"model", "m"}}, std::nullopt},
      {"p/m", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_model_target(c.value), c.expected) << c.value;
}

TEST(ModelCategories, OnlyTheSevenExactNames) {
  for (auto name : kModelCategories) EXPECT_TRUE(is_model_category(name));
  EXPECT_FALSE(is_model_category("Text"));
  EXPECT_FALSE(is_model_category(" text"));
  EXPECT_FALSE(is_model_category("embedding"));
}

}  // namespace
}  // namespace vq::provider
