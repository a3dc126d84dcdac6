#include "biz/provider/provider_driver_executor.hpp"

#include <initializer_list>
#include <mutex>
#include <utility>

#include "common/error.hpp"
#include "common/json/node.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/provider/provider_instance.hpp"

namespace vq::provider {

namespace {

using nlohmann::json;
using extension::ProviderDriverSpec;

// The first of `keys` holding a non-empty string.
const std::string* first_non_empty(const json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const std::string* text = vq::json::string_member(object, key);
    if (text && !text->empty()) return text;
  }
  return nullptr;
}

bool declares_protocol(const ProviderDriverSpec& spec, std::string_view protocol) {
  for (const std::string& declared : spec.default_protocols)
    if (ascii_iequals(trim(declared), protocol)) return true;
  return false;
}

// Exactly one candidate whose "id" matches, else (when none matches by "id") exactly one whose
// "driverKey" matches; ambiguity selects nothing.
std::optional<ProviderDriverSpec> select_by_key(const std::vector<const ProviderDriverSpec*>& candidates,
                                                std::string_view raw_key) {
  const std::string_view key = trim(raw_key);
  if (key.empty()) return std::nullopt;
  auto unique_match = [&](auto field) -> std::pair<std::size_t, const ProviderDriverSpec*> {
    std::size_t count = 0;
    const ProviderDriverSpec* found = nullptr;
    for (const ProviderDriverSpec* spec : candidates) {
      std::string_view value = trim(spec->*field);
      if (!value.empty() && ascii_iequals(value, key)) {
        ++count;
        found = spec;
      }
    }
    return {count, found};
  };
  auto [by_id, id_match] = unique_match(&ProviderDriverSpec::id);
  if (by_id == 1) return *id_match;
  if (by_id > 1) return std::nullopt;
  auto [by_key, key_match] = unique_match(&ProviderDriverSpec::driver_key);
  if (by_key == 1) return *key_match;
  return std::nullopt;
}

// The instance's driver key: an explicit one, else its type unless that is the generic
// "official" or "custom".
std::optional<std::string> provider_driver_key(const json& provider) {
  if (const std::string* key = first_non_empty(provider, {"driverKey", "driver_key", "officialProvider", "official_provider"}))
    return *key;
  const std::string* type = first_non_empty(provider, {"type", "providerType", "provider_type"});
  if (!type) return std::nullopt;
  const std::string generic = ascii_lower(trim(*type));
  if (generic == "official" || generic == "custom") return std::nullopt;
  return *type;
}

void copy_if_missing(json& arguments, std::string_view reserved, std::optional<std::string> value) {
  if (!value || arguments.contains(reserved)) return;
  arguments[std::string(reserved)] = std::move(*value);
}

void add_if_missing(json& document, const char* key, json value) {
  if (!document.contains(key)) document[key] = std::move(value);
}

}  // namespace

std::vector<InstalledDriver> installed_drivers_of(const std::vector<extension::ExtensionManifest>& manifests) {
  std::vector<InstalledDriver> out;
  for (const auto& manifest : manifests)
    for (const auto& spec : manifest.provider_drivers) out.push_back(InstalledDriver{manifest.id, spec});
  return out;
}

std::optional<ProviderDriverSpec> select_driver(const std::vector<InstalledDriver>& drivers, const json& provider,
                                                const std::optional<std::string>& wire_protocol) {
  std::vector<const ProviderDriverSpec*> candidates;
  if (wire_protocol) {
    const std::string_view protocol = trim(*wire_protocol);
    if (!protocol.empty())
      for (const auto& driver : drivers)
        if (declares_protocol(driver.spec, protocol)) candidates.push_back(&driver.spec);
  } else {
    for (const auto& driver : drivers) candidates.push_back(&driver.spec);
  }
  if (auto key = provider_driver_key(provider)) return select_by_key(candidates, *key);
  if (const std::string* name = vq::json::string_member(provider, "name"); name && !name->empty())
    if (auto found = select_by_key(candidates, *name)) return found;
  if (candidates.size() == 1) return *candidates.front();
  return std::nullopt;
}

void inject_driver_credentials(json& arguments) {
  if (!arguments.is_object()) return;
  auto text_of = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    const std::string* text = first_non_empty(arguments, keys);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  auto credential = text_of({"apiKey", "key", "accessToken"});
  if (credential && is_placeholder_key(std::string_view(*credential))) credential.reset();
  auto base_url = text_of({"baseUrl", "base_url"});
  auto proxy = text_of({"proxy"});
  copy_if_missing(arguments, kCredentialKey, std::move(credential));
  copy_if_missing(arguments, kAllowedBaseUrlKey, std::move(base_url));
  copy_if_missing(arguments, kProxyKey, std::move(proxy));
}

std::optional<std::string> driver_tool_name(const ProviderDriverSpec& spec, DriverToolKind kind) {
  const std::optional<std::string>* field = nullptr;
  switch (kind) {
    case DriverToolKind::discover: field = &spec.discover_tool; break;
    case DriverToolKind::media_submit: field = &spec.media_submit_tool; break;
    case DriverToolKind::media_poll: field = &spec.media_poll_tool; break;
    case DriverToolKind::quota: field = &spec.quota_tool; break;
    case DriverToolKind::infer: field = &spec.infer_tool; break;
    case DriverToolKind::search: field = &spec.search_tool; break;
    case DriverToolKind::decide: field = &spec.decide_tool; break;
  }
  if (!field || !*field || (*field)->empty()) return std::nullopt;
  return **field;
}

json driver_result_document(const ToolOutput& output) {
  const json& value = output.value;
  json document = value.is_object() && !value.empty() ? value : json::object();
  if (document.empty() && !value.is_null()) document["output"] = value;
  if (!output.ok) {
    // A failed command tool may have printed its own result document.
    if (const std::string* stdout_text = vq::json::string_member(document, "stdout")) {
      json printed;
      try {
        printed = vq::json::parse_value(*stdout_text);
      } catch (const std::exception&) {
        printed = nullptr;
      }
      if (printed.is_object())
        for (auto& [key, member] : printed.items()) add_if_missing(document, key.c_str(), member);
    }
  }
  add_if_missing(document, "success", output.ok);
  add_if_missing(document, "ok", output.ok);
  if (output.message && !trim(*output.message).empty()) {
    add_if_missing(document, "errorMessage", *output.message);
    add_if_missing(document, "errorCode", "DRIVER_TOOL_FAILED");
  }
  return document;
}

ExtensionDriverExecutor::ExtensionDriverExecutor(std::shared_ptr<ToolExecutor> tools, std::vector<InstalledDriver> drivers)
    : tools_(std::move(tools)), drivers_(std::move(drivers)) {}

void ExtensionDriverExecutor::replace_installed_drivers(std::vector<InstalledDriver> drivers) {
  std::unique_lock lock(mutex_);
  drivers_.swap(drivers);
}

std::vector<InstalledDriver> ExtensionDriverExecutor::installed_drivers() const {
  std::shared_lock lock(mutex_);
  return drivers_;
}

std::optional<ProviderDriverSpec> ExtensionDriverExecutor::find_driver(const json& provider,
                                                                       const std::optional<std::string>& wire_protocol) {
  return select_driver(installed_drivers(), provider, wire_protocol);
}

rt::Task<json> ExtensionDriverExecutor::run_tool_once(std::string tool_name, json arguments) {
  auto tools = tools_;
  ToolOutput output = co_await tools->execute_once(std::move(tool_name), std::move(arguments));
  co_return driver_result_document(output);
}

std::optional<std::string> ExtensionDriverExecutor::driver_tool(const ProviderDriverSpec& spec, DriverToolKind kind) const {
  auto tool = driver_tool_name(spec, kind);
  if (!tool || tool->find(':') != std::string::npos) return tool;
  // A bare name is a tool of the declaring extension; qualified with its id, it can never
  // reach (and hand the credentials to) a same-named tool of another extension.
  std::shared_lock lock(mutex_);
  for (const InstalledDriver& driver : drivers_) {
    if (driver.spec != spec) continue;
    try {
      return extension::qualify_tool_id(driver.extension_id, *tool);
    } catch (const Error&) {
      break;
    }
  }
  return tool;
}

rt::Task<json> ExtensionDriverExecutor::run_driver_tool_once(ProviderDriverSpec spec, DriverToolKind kind, json arguments) {
  auto tool = driver_tool(spec, kind);
  if (!tool) throw Error(std::string(kNoMatchingToolText));
  inject_driver_credentials(arguments);
  co_return co_await run_tool_once(std::move(*tool), std::move(arguments));
}

rt::Task<ToolStream> ExtensionDriverExecutor::run_tool_streaming(std::string tool_name, json arguments) {
  auto tools = tools_;
  inject_driver_credentials(arguments);
  co_return co_await tools->execute_streaming(std::move(tool_name), std::move(arguments));
}

rt::Task<ToolStream> ExtensionDriverExecutor::run_driver_tool_streaming(ProviderDriverSpec spec, DriverToolKind kind,
                                                                        json arguments) {
  auto tool = driver_tool(spec, kind);
  if (!tool) throw Error(std::string(kNoMatchingToolText));
  co_return co_await run_tool_streaming(std::move(*tool), std::move(arguments));
}

}  // namespace vq::provider
