#include "domain/extension/extension_summary.hpp"

#include <array>

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "domain/extension/package_id.hpp"

namespace vq::extension {
namespace {

constexpr std::array<std::string_view, 6> kCountedKeys = {"tools",      "renderers", "providerDrivers",
                                                          "connectors", "skills",    "genui"};
constexpr std::array<std::string_view, 13> kCapabilityKeys = {
    "providers",        "skills",          "tools",          "themes",          "services",
    "channels",         "message_channels", "event_channels", "deliverable_templates", "renderers",
    "providerDrivers",  "connectors",      "genui"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAliases = {{
    {"message_channels", "messageChannels"},
    {"event_channels", "eventChannels"},
    {"deliverable_templates", "deliverableTemplates"},
}};

const nlohmann::json* member(const nlohmann::json& doc, std::string_view key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

bool non_empty_array(const nlohmann::json* v) { return v != nullptr && v->is_array() && !v->empty(); }

std::optional<std::string> string_member(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = member(doc, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

ExtensionSummary build_extension_summary(nlohmann::json doc, std::string_view source, bool installed, bool active,
                                         const std::optional<ContributionCounts>& counts) {
  if (!doc.is_object()) throw Error("manifest must be an object");

  nlohmann::json count_object = nlohmann::json::object();
  for (std::string_view key : kCountedKeys) {
    const std::string k(key);
    if (!doc.contains(k)) doc[k] = nlohmann::json::array();
    std::uint64_t n = 0;
    const auto given = counts ? counts->find(key) : ContributionCounts::const_iterator{};
    if (counts && given != counts->end()) {
      n = given->second;
    } else if (doc[k].is_array()) {
      n = doc[k].size();
    }
    count_object[k] = n;
  }

  nlohmann::json capabilities = nlohmann::json::array();
  for (std::string_view key : kCapabilityKeys) {
    const nlohmann::json* counted = member(count_object, key);
    const bool counted_non_zero = counted != nullptr && counted->is_number_integer() && counted->get<std::uint64_t>() != 0;
    if (counted_non_zero || non_empty_array(member(doc, key))) capabilities.push_back(std::string(key));
  }

  for (auto [from, to] : kAliases)
    if (const nlohmann::json* v = member(doc, from)) doc[std::string(to)] = *v;

  const std::optional<std::string> id = string_member(doc, "id");
  if (!id) throw Error("manifest id missing");
  const std::string name = string_member(doc, "name").value_or(*id);
  const std::optional<std::string> version = string_member(doc, "version");
  if (!version) throw Error("manifest version missing");

  bool official = false;
  if (ascii_iequals(canonical_package_id(*id), "@velquine.core")) {
    official = true;
  } else if (const nlohmann::json* v = member(doc, "official"); v != nullptr && v->is_boolean()) {
    official = v->get<bool>();
  }

  doc["bundleId"] = *id;
  doc["packageName"] = name;
  doc["coordinate"] = *id + "@" + *version;
  doc["source"] = std::string(source);
  doc["capabilities"] = std::move(capabilities);
  doc["counts"] = std::move(count_object);
  doc["installed"] = installed;
  doc["installedVersion"] = installed ? nlohmann::json(*version) : nlohmann::json(nullptr);
  doc["availableVersion"] = *version;
  doc["updateAvailable"] = false;
  doc["official"] = official;
  doc["remoteArchiveUrl"] = nullptr;
  doc["remoteSha256"] = nullptr;
  doc["archiveSize"] = nullptr;
  doc["active"] = active;
  doc["selected"] = active;
  doc["status"] = installed ? "installed" : "available";
  doc["mcpServers"] = nlohmann::json::array();
  doc["assetFlows"] = nlohmann::json::array();
  doc["installedAtUnixMs"] = 0;
  return doc;
}

ExtensionSummary summarize_manifest(const ExtensionManifest& manifest, nlohmann::json raw, std::string_view source,
                                    bool installed, bool active) {
  nlohmann::json written;
  try {
    written = manifest_to_value(manifest);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (raw.is_object()) {
    for (std::string_view key : {"genui", "capabilityOwnership", "official"}) {
      auto it = raw.find(key);
      if (it != raw.end()) written[std::string(key)] = std::move(*it);
    }
  }
  return build_extension_summary(std::move(written), source, installed, active);
}

}  // namespace vq::extension
