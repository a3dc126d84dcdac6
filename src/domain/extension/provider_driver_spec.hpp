#pragma once
// A provider driver: how the desktop app configures one kind of model or media provider,
// and which of the extension's own tools carry out each driver operation. Keys are
// camelCase only; no field of the driver is required when reading.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"

namespace vq::extension {

// The driver keys listed so far, where installed drivers are listed once per key: keys are
// compared lower-cased in full, so "Ärzte" and "ärzte" are one key.
class DriverKeysSeen {
 public:
  // True the first time `key` (in any letter case) is seen.
  bool first(std::string_view key) { return keys_.insert(to_lower(key)).second; }

 private:
  std::set<std::string> keys_;
};

struct ProviderDriverUiPanel {
  std::string entry;
  std::uint32_t api_version = 0;
  std::vector<std::string> actions;
  friend bool operator==(const ProviderDriverUiPanel&, const ProviderDriverUiPanel&) = default;
};

struct ProviderDriverSpec {
  std::string id;
  std::string driver_key;
  std::string name;
  std::string default_base_url;
  bool fixed_base_url = false;
  std::vector<std::string> default_protocols;
  std::optional<std::string> brand_key;
  std::optional<std::string> auth_type;
  std::optional<std::string> placeholder_key;
  std::optional<std::string> description;
  std::optional<std::string> api_docs_url;
  std::optional<bool> is_local;
  std::optional<bool> self_configured_models;
  std::optional<std::string> config_mode;
  std::vector<std::string> capabilities;
  std::optional<std::string> extension_package;
  // The driver operations in the order the driver executor numbers them (0 to 6).
  std::optional<std::string> discover_tool;
  std::optional<std::string> media_submit_tool;
  std::optional<std::string> media_poll_tool;
  std::optional<std::string> quota_tool;
  std::optional<std::string> infer_tool;
  std::optional<std::string> search_tool;
  std::optional<std::string> decide_tool;
  std::optional<ProviderDriverUiPanel> ui_panel;
  std::optional<std::string> group_category;
  std::vector<nlohmann::json> preset_models;
  friend bool operator==(const ProviderDriverSpec&, const ProviderDriverSpec&) = default;
};

}  // namespace vq::extension

namespace vq::json {

template <>
struct Record<extension::ProviderDriverUiPanel> {
  using T = extension::ProviderDriverUiPanel;
  static constexpr std::string_view name = "ProviderDriverUiPanel";
  static constexpr auto fields =
      std::tuple{req("entry", &T::entry), req("apiVersion", &T::api_version), def("actions", &T::actions)};
};

template <>
struct Record<extension::ProviderDriverSpec> {
  using T = extension::ProviderDriverSpec;
  static constexpr std::string_view name = "ProviderDriverSpec";
  static constexpr auto fields = std::tuple{
      def("id", &T::id),
      def("driverKey", &T::driver_key),
      def("name", &T::name),
      def("defaultBaseUrl", &T::default_base_url),
      def("fixedBaseUrl", &T::fixed_base_url),
      def("defaultProtocols", &T::default_protocols),
      opt("brandKey", &T::brand_key),
      opt("authType", &T::auth_type),
      opt("placeholderKey", &T::placeholder_key),
      opt("description", &T::description),
      opt("apiDocsUrl", &T::api_docs_url),
      opt("isLocal", &T::is_local),
      opt("selfConfiguredModels", &T::self_configured_models),
      opt("configMode", &T::config_mode),
      def("capabilities", &T::capabilities),
      opt("extensionPackage", &T::extension_package),
      opt("discoverTool", &T::discover_tool),
      opt("mediaSubmitTool", &T::media_submit_tool),
      opt("mediaPollTool", &T::media_poll_tool),
      opt("quotaTool", &T::quota_tool),
      opt("inferTool", &T::infer_tool),
      opt("searchTool", &T::search_tool),
      opt("decideTool", &T::decide_tool),
      opt("uiPanel", &T::ui_panel),
      opt("groupCategory", &T::group_category),
      def("presetModels", &T::preset_models).omit_empty()};
};

}  // namespace vq::json
