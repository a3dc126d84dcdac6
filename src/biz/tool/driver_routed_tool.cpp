// "@velquine.core:http.search" and "@velquine.core:jev.decide": the arguments are checked,
// the category's targets and their accounts are walked with failover, and the installed
// provider driver's search or decision tool answers. The daemon speaks to no vendor itself.
#include <algorithm>
#include <variant>
#include <vector>

#include "biz/provider/account_routing.hpp"
#include "biz/provider/provider_driver_executor.hpp"
#include "biz/provider/provider_targets.hpp"
#include "biz/tool/core_tools.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/net/web_url.hpp"
#include "domain/provider/provider_instance.hpp"
#include "domain/settings/settings_repository.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

struct Failure {
  std::string code;
  std::string text;
};

// A driver answer without rejection, with the target and driver that gave it.
struct Answered {
  json answer;
  std::string model;
  std::string driver_id;
};

ToolOutput coded_failure(const Failure& f) {
  return tool_output_error(f.code + ": " + f.text, json{{"code", f.code}});
}

struct Flavour {
  bool search;
  std::string prefix;  // "SEARCH" or "DECISION"
  std::string code(std::string_view tail) const { return prefix + "_" + std::string(tail); }
};

std::optional<std::string> string_of(const json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// A driver answer that refuses: (code, message, definitely not submitted).
struct Rejection {
  std::string code;
  std::string message;
  bool not_submitted = false;
};

std::optional<Rejection> rejection_of(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  std::optional<Rejection> out;
  const json* flags = &answer;
  if (auto error = answer.find("error"); error != answer.end() && error->is_object()) {
    out = Rejection{string_of(*error, {"code"}).value_or("UPSTREAM_REJECTED"),
                    string_of(*error, {"message"}).value_or("provider driver rejected the request")};
    if (error->contains("definitelyNotSubmitted") || error->contains("definitely_not_submitted")) flags = &*error;
  } else {
    for (const char* key : {"success", "ok"})
      if (auto it = answer.find(key); it != answer.end() && *it == false) {
        out = Rejection{string_of(answer, {"errorCode", "code"}).value_or("UPSTREAM_REJECTED"),
                        string_of(answer, {"errorMessage", "message"}).value_or("provider driver rejected the request")};
        break;
      }
  }
  if (!out) return std::nullopt;
  for (const char* key : {"definitelyNotSubmitted", "definitely_not_submitted"})
    if (auto it = flags->find(key); it != flags->end() && *it == true) out->not_submitted = true;
  return out;
}

std::optional<Failure> check_search_policy(const json& document) {
  // Only a missing list disables nothing; one that is there, null included, must be an array.
  const json* disabled = nullptr;
  if (document.is_object())
    if (auto policy = document.find("toolPolicy"); policy != document.end() && policy->is_object())
      if (auto list = policy->find("disabledTools"); list != policy->end()) disabled = &*list;
  if (!disabled) return std::nullopt;
  if (!disabled->is_array()) return Failure{"SEARCH_CONFIG_INVALID", "toolPolicy.disabledTools must be an array."};
  for (const auto& entry : *disabled) {
    if (!entry.is_string()) return Failure{"SEARCH_CONFIG_INVALID", "disabledTools entries must be strings."};
    const std::string& name = entry.get_ref<const std::string&>();
    for (std::string_view id : {"http", "http.search", "@velquine/core/http.search", "@velquine.core:http.search"})
      if (ascii_iequals(name, id))
        return Failure{"SEARCH_PERMISSION_DENIED", "\"@velquine.core:http.search\" is disabled by space tool policy."};
  }
  return std::nullopt;
}

// The citations of a search answer, or the failure that ends the call.
std::variant<json, Failure> parse_search_answer(const json& answer, std::size_t max_results, const std::string& source) {
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_array())
    return Failure{"SEARCH_RESPONSE_INVALID", "provider driver results must be an array."};
  json citations = json::array();
  std::vector<std::string> seen;
  for (const auto& r : *results) {
    if (citations.size() >= max_results) break;
    auto url = string_of(r, {"url"});
    if (!url) continue;
    const std::string_view trimmed = trim(*url);
    if (trimmed.empty()) continue;
    // Parsed as a browser does and cited in its serialisation, which duplicates are compared on.
    const auto parsed = net::parse_web_url(trimmed);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) continue;
    const std::string normalised = parsed->href();
    if (std::find(seen.begin(), seen.end(), normalised) != seen.end()) continue;
    seen.push_back(normalised);
    citations.push_back(json{{"url", normalised},
                             {"title", string_of(r, {"title"}).value_or("")},
                             {"snippet", string_of(r, {"snippet"}).value_or("")},
                             {"source", source}});
  }
  if (citations.empty()) return Failure{"SEARCH_NO_RESULTS", "Search driver returned no valid http(s) citations."};
  return citations;
}

std::string target_error_code(const Flavour& f, std::string_view text) {
  if (text.find("[INVALID_ARGUMENT]") != std::string_view::npos) return f.code("CONFIG_INVALID");
  if (text.find("[MODEL_TARGET_UNAVAILABLE]") != std::string_view::npos) return f.code("PROVIDER_MISSING");
  return f.code("MODEL_MISSING");
}

// The walk over the category's targets and accounts shared by both tools; `request` is the
// tool-specific part of the driver request. Yields the driver's answer and the target's model
// id, or a failure.
rt::Task<std::variant<Answered, Failure>> run_through_targets(Flavour f, ProviderToolHandles h,
                                                                                 json request) {
  using Outcome = std::variant<Answered, Failure>;
  const std::string category = f.search ? "search" : "decision";
  json document;
  try {
    auto read = [settings = h.model_settings] { return settings->get_model_settings(); };
    document = co_await rt::spawn_blocking(std::move(read));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    co_return Outcome(Failure{f.code("CONFIG_INVALID"), "Authoritative space settings could not be read."});
  }
  if (f.search)
    if (auto refused = check_search_policy(document)) co_return Outcome(*refused);
  auto list = [providers = h.provider_settings] { return providers->list_providers(); };
  const json instances = co_await rt::spawn_blocking(std::move(list));
  std::vector<provider::ResolvedTarget> targets;
  try {
    targets = provider::resolve_category_targets(document, instances, category, std::nullopt, std::nullopt);
  } catch (const std::exception& e) {
    co_return Outcome(Failure{target_error_code(f, e.what()), e.what()});
  }
  if (!h.driver_executor) co_return Outcome(Failure{f.code("DRIVER_UNAVAILABLE"), "provider driver executor is not configured"});
  Failure last{f.code("NOT_CONFIGURED"), f.search ? "No usable search model is configured." : "No usable decision model is configured."};
  for (const auto& target : targets) {
    const json* instance = provider::find_provider_instance(instances, target.provider_instance_id);
    if (!instance) {
      last = {f.code("PROVIDER_MISSING"), "provider instance '" + target.provider_instance_id + "' is not configured"};
      continue;
    }
    if (!provider::not_false(*instance, "enabled")) {
      last = {f.code("PROVIDER_DISABLED"), "provider instance '" + target.provider_instance_id + "' is disabled"};
      continue;
    }
    auto driver = h.driver_executor->find_driver(*instance, target.wire_protocol);
    if (!driver) {
      last = {f.code("DRIVER_NOT_INTEGRATED"), "no installed driver declares protocol '" + target.wire_protocol + "'"};
      continue;
    }
    const auto& tool = f.search ? driver->search_tool : driver->decide_tool;
    if (!tool || trim(*tool).empty()) {
      last = {f.code("DRIVER_NOT_INTEGRATED"),
              "driver '" + driver->id + "' declares no " + (f.search ? "search" : "decision") + " runtime"};
      continue;
    }
    std::vector<std::string> tried;
    for (;;) {
      auto account = provider::select_round_robin_account(*instance, target.wire_protocol, tried);
      if (!account || std::find(tried.begin(), tried.end(), account->id) != tried.end()) {
        if (tried.empty())
          last = {f.code("PROVIDER_MISSING"), "provider instance '" + target.provider_instance_id + "' has no enabled account"};
        break;
      }
      json arguments = request;
      arguments["driverKey"] = driver->driver_key;
      arguments["protocol"] = target.wire_protocol;
      arguments["category"] = category;
      arguments["modelId"] = target.model_id;
      arguments["baseUrl"] = account->base_url ? json(*account->base_url) : json(nullptr);
      if (account->key && !provider::is_placeholder_key(std::string_view(*account->key))) arguments["apiKey"] = *account->key;
      if (account->proxy) arguments["proxy"] = *account->proxy;
      arguments["accountId"] = account->id;
      json answer;
      std::string run_failure;
      try {
        answer = co_await h.driver_executor->run_driver_tool_once(
            *driver, f.search ? provider::DriverToolKind::search : provider::DriverToolKind::decide, std::move(arguments));
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        run_failure = e.what();
      }
      if (!run_failure.empty()) co_return Outcome(Failure{f.code("DRIVER_UNAVAILABLE"), run_failure});
      try {
        auto record = [providers = h.provider_settings, name = target.provider_instance_id, id = account->id] {
          providers->record_account_usage(name, id);
        };
        co_await rt::spawn_blocking(std::move(record));
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
      }
      if (auto rejected = rejection_of(answer)) {
        Failure failure{f.code(rejected->not_submitted ? "UPSTREAM_REJECTED" : "UPSTREAM_FAILED"),
                        rejected->code + ": " + rejected->message};
        if (!rejected->not_submitted) co_return Outcome(failure);
        last = failure;
        tried.push_back(account->id);
        continue;
      }
      co_return Outcome(Answered{std::move(answer), target.model_id, driver->id});
    }
  }
  co_return Outcome(last);
}

}  // namespace

rt::Task<ToolOutput> DriverRoutedTool::execute(json arguments) const {
  const bool search = kind_ == Kind::search;
  const Flavour flavour{search, search ? "SEARCH" : "DECISION"};
  json request = json::object();
  std::size_t max_results = 5;
  if (search) {
    auto invalid = [](std::string text) { return coded_failure({"SEARCH_INVALID_ARGUMENT", std::move(text)}); };
    if (!arguments.is_object()) co_return invalid("Arguments must be an object.");
    for (auto& [key, value] : arguments.items())
      if (key != "query" && key != "max_results") co_return invalid("Unknown search argument.");
    auto query = arguments.find("query");
    if (query == arguments.end() || !query->is_string() || trim(query->get_ref<const std::string&>()).empty())
      co_return invalid("query must be a non-empty string.");
    if (auto m = arguments.find("max_results"); m != arguments.end()) {
      if (!m->is_number_unsigned() && !(m->is_number_integer() && *m >= 0))
        co_return invalid("max_results must be an integer between 1 and 10.");
      const auto n = m->get<std::uint64_t>();
      if (n < 1 || n > 10) co_return invalid("max_results must be an integer between 1 and 10.");
      max_results = n;
    }
    request = json{{"query", std::string(trim(query->get_ref<const std::string&>()))}, {"maxResults", max_results}};
  } else {
    const bool has_state = arguments.is_object() && arguments.contains("state");
    if (!has_state || !arguments.contains("questions") || !arguments["questions"].is_object())
      co_return tool_output_error("DECISION_INVALID_ARGUMENT: state and questions are required", json::object());
    for (auto& [key, value] : arguments.items())
      if (key != "state" && key != "questions" && key != "assets")
        co_return tool_output_error("DECISION_INVALID_ARGUMENT: unknown decision argument", json::object());
    request = json{{"state", arguments["state"]}, {"questions", arguments["questions"]}};
    if (arguments.contains("assets")) request["assets"] = arguments["assets"];
  }
  if (!handles_.driver_executor)
    co_return coded_failure({flavour.code("DRIVER_UNAVAILABLE"), "provider driver executor is not configured"});
  if (!handles_.model_settings || !handles_.provider_settings)
    co_return coded_failure({flavour.code("CONFIG_INVALID"), "Authoritative space settings could not be read."});
  auto outcome = co_await run_through_targets(flavour, handles_, std::move(request));
  if (auto* failure = std::get_if<Failure>(&outcome)) co_return coded_failure(*failure);
  auto& [answer, model, driver_id] = std::get<Answered>(outcome);
  if (search) {
    auto parsed = parse_search_answer(answer, max_results, driver_id);
    if (auto* failure = std::get_if<Failure>(&parsed)) co_return coded_failure(*failure);
    json citations = std::get<json>(parsed);
    json value{{"backend", driver_id},
               {"query", std::string(trim(arguments["query"].get_ref<const std::string&>()))},
               {"count", citations.size()},
               {"results", std::move(citations)}};
    if (auto s = answer.find("summary"); s != answer.end() && s->is_string() && !trim(s->get_ref<const std::string&>()).empty())
      value["summary"] = *s;
    co_return ToolOutput{std::nullopt, std::move(value), true};
  }
  auto answers = answer.find("answers");
  if (answers == answer.end() || answers->is_null())
    co_return coded_failure({"DECISION_RESPONSE_INVALID", "provider driver returned no decision answers"});
  json usage = answer.contains("usage") ? answer["usage"] : json::object();
  co_return ToolOutput{std::nullopt, json{{"answers", *answers}, {"model", model}, {"usage", std::move(usage)}}, true};
}

}  // namespace vq::tool
