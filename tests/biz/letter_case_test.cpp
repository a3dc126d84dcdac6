// Where the daemon lower-cases a text in full (non-ASCII capitals and the KELVIN SIGN, U+212A,
// included), one row per place: the tool search, tool labels and tool.invoke's action, the skill
// load key, the installed drivers the model catalogue and the capability snapshot list, the
// compaction's overflow, dead-end and failure-line tests, and the browser tools' driver, tab
// action, key names and download types. Each row's text only matches, or only reads as expected,
// when lower-casing goes beyond A to Z.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "biz/compaction/compaction_service.hpp"
#include "biz/model/model_services.hpp"
#include "biz/services/space_capability_snapshot.hpp"
#include "biz/compaction/shake.hpp"
#include "biz/compaction/soft_compact.hpp"
#include "biz/tool/browser/browser_tools.hpp"
#include "biz/tool/recall_tool_provider.hpp"
#include "biz/tool/skills/skill_tools.hpp"
#include "biz/tool/tool_invoke.hpp"
#include "biz/tool/tool_labels.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/tool/tool_args.hpp"
#include "support/fake_browser_driver.hpp"

namespace vq {
namespace {

using nlohmann::json;

// "tas" + KELVIN SIGN: lower-cased in full it is "task".
const std::string kTasK = "tas\u212A";

// The ids tool.search finds for a query (and an optional package filter) among these tools.
std::string searched(std::string query, std::optional<std::string> package = std::nullopt) {
  const std::vector<ToolDefinition> tools = {
      {"@acme.de:translate", "\u00dcbersetzt Texte ins Deutsche.", json::object()},
      {"@acme.de:\u00fcbersetzen", "Sprache wechseln", json::object()},
      {"@acme.\u00fcber:sync", "Abgleich", json::object()},
      {"@velquine.core:task.list", "列出任务", json::object()},
  };
  SearchArgs args;
  args.query = std::move(query);
  args.packageId = std::move(package);
  std::string ids;
  const json found = tool::search_tool_definitions(tools, args, nullptr);
  for (const json& t : found["tools"])
    ids += (ids.empty() ? "" : " ") + t["name"].get<std::string>();
  return ids;
}

// The tool a tool.invoke of `requested` runs among these tools, or "none".
std::string invoked(std::string_view requested) {
  const std::vector<ToolDefinition> tools = {{"@acme.de:\u00fcbersetzen", "d", json::object()},
                                                   {"@velquine.core:task.list", "d", json::object()}};
  return tool::resolve_authorized_tool(tools, requested).value_or("none");
}

// The skill a skill.read load of `requested` finds: its declared name is "Übersetzen-Pro", and
// neither its id, slug nor name spells that.
std::string loaded_skill(std::string_view requested) {
  tool::skills::SkillIndexEntry e;
  e.id = "@acme.pkg:translator";
  e.slug = "translator";
  e.name = "Translator";
  e.declaredName = "\u00dcbersetzen-Pro";
  e.packageId = "@acme.pkg";
  e.rootPath = "/nowhere/translator";
  const ToolOutput out = tool::skills::skill_load({e}, json{{"skillId", requested}});
  return out.ok ? out.value["id"].get<std::string>() : "not found";
}

// The label of a tool an extension named "同步德语" under a bare id written in lower case.
std::string registered_label(std::string_view id) {
  extension::ExtensionManifest m;
  m.id = "@lc/labels";
  extension::ToolSpec spec;
  spec.id = "\u00fcber.sync";  // not a logical resource name: recorded under its name variants
  spec.name = "同步德语";
  m.tools = {spec};
  extension::register_tool_display_names(m);
  return tool::tool_display_name(id);
}

// A browser tool's refusal (empty when the call went through).
std::string browser_refusal(const std::string& tool, json args) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  tool::ToolCallContext context;
  context.session_id = "s1";
  context.turn_id = "t1";
  context.call_id = "c1";
  const ToolOutput out = runtime->block_on(tool::browser_tools::execute_browser_tool(
      {std::make_shared<test::FakeBrowserDriver>(), nullptr, nullptr}, context, "@velquine.core:browser." + tool,
      std::move(args)));
  return out.ok ? "" : out.message.value_or("");
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

// Installed drivers, each with its key as its id.
std::vector<extension::ProviderDriverSpec> drivers_keyed(const std::vector<std::string>& keys) {
  std::vector<extension::ProviderDriverSpec> drivers;
  for (const auto& key : keys) {
    extension::ProviderDriverSpec d;
    d.id = key;
    d.driver_key = key;
    drivers.push_back(std::move(d));
  }
  return drivers;
}

std::string driver_keys_of(const json& listed_drivers) {
  std::string listed;
  for (const json& d : listed_drivers) listed += (listed.empty() ? "" : " ") + d["driverKey"].get<std::string>();
  return listed;
}

// The driver keys the model catalogue lists for these installed drivers, in order.
std::string catalogue_driver_keys(const std::vector<std::string>& keys) {
  // Settings of their own, so no answer kept for another row is reused.
  const json settings = json::array({json{{"name", "letter-case " + keys.front()}}});
  return driver_keys_of(
      model::category_model_catalogue("/nowhere", settings, drivers_keyed(keys), std::nullopt)["providerDrivers"]);
}

// The driver keys a space's capability snapshot lists for these installed drivers, in order.
std::string snapshot_driver_keys(const std::vector<std::string>& keys) {
  services::SpaceCapabilitySources sources;
  sources.provider_drivers = [keys] { return drivers_keyed(keys); };
  return driver_keys_of(services::build_space_capability_snapshot(sources, "s1")["providerDrivers"]);
}

TEST(LetterCase, EachPlaceLowerCasesInFull) {
  struct Row {
    const char* place;
    std::function<std::string()> got;
    std::string expected;
  };
  std::string dotted_capital_i;  // 80 × "İ": 160 characters once lower-cased
  for (int i = 0; i < 80; ++i) dotted_capital_i += "\u0130";
  const Row rows[] = {
      {"tool.search: the description", [] { return searched("\u00fcbersetzt"); }, "@acme.de:translate"},
      {"tool.search: the query", [] { return searched("\u00dcBERSETZT"); }, "@acme.de:translate"},
      {"tool.search: the tool id", [] { return searched("\u00fcbersetzen"); }, "@acme.de:\u00fcbersetzen"},
      {"tool.search: the package filter", [] { return searched("", "@ACME.\u00dcBER"); }, "@acme.\u00fcber:sync"},
      {"tool label: the fixed table", [&] { return tool::tool_display_name(kTasK + ".list"); }, "查询执行任务"},
      {"tool label: the registered label", [] { return registered_label("\u00dcBER.SYNC"); }, "同步德语"},
      {"tool.invoke: the requested action", [] { return invoked("\u00dcBERSETZEN"); }, "@acme.de:\u00fcbersetzen"},
      {"skill.read: the load key", [] { return loaded_skill("\u00dcBERSETZEN-PRO"); }, "@acme.pkg:translator"},
      {"compaction: an overflow phrase",
       [] { return yes_no(compaction::is_context_overflow_error("400: TOO MANY TO\u212AENS in the prompt")); }, "yes"},
      // The 160 characters looked at are counted on the lower-cased text.
      {"compaction: a dead-end output's head",
       [&] { return yes_no(compaction::is_dead_end_output(dotted_capital_i + " error")); }, "no"},
      {"compaction: a failure line of the salience digest",
       [] { return compaction::salience_digest("a\nb\nTRACEBAC\u212A (most recent call last)\nc\nd", 1, 1); },
       "a\nb\nTRACEBAC\u212A (most recent call last)\nc\nd"},
      {"browser: the driver",
       [] { return browser_refusal("open", {{"driver", "\u00dcBER"}}); },
       "[INVALID_ARGUMENT] unsupported browser driver '\u00fcber'; use builtin, relay or auto"},
      {"browser: the tabs action",
       [] { return browser_refusal("tabs", {{"action", "\u00dcBER"}}); },
       "[INVALID_ARGUMENT] unsupported browser.tabs action '\u00fcber'; use list, activate, close, attach or detach"},
      {"browser: a named key", [] { return tool::browser_tools::parse_browser_key("BAC\u212ASPACE").code; },
       "Backspace"},
      {"model catalogue: installed drivers kept once per key",
       [] { return catalogue_driver_keys({"\u00c4rzte", "\u00e4rzte", "Acme", "acme"}); }, "\u00c4rzte Acme"},
      {"capability snapshot: installed drivers kept once per key",
       [] { return snapshot_driver_keys({"\u00c4rzte", "\u00e4rzte", "Acme", "acme"}); }, "\u00c4rzte Acme"},
      {"browser: a download's extension",
       [] { return tool::browser_tools::browser_download_mime("notes.MAR\u212ADOWN"); }, "text/markdown"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got(), row.expected) << row.place;
}

}  // namespace
}  // namespace vq
