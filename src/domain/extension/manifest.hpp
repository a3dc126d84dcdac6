#pragma once
// The extension manifest (manifest.json, or bundle.json in a source folder): the package's
// identity and everything it declares. Read through ManifestHelper, where every field may
// be missing and `id` falls back to `name`; written with the keys in field order, leaving
// out absent texts, empty lists and absent values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/strict.hpp"
#include "domain/extension/channel_spec.hpp"
#include "domain/extension/connector_spec.hpp"
#include "domain/extension/deliverable_template_spec.hpp"
#include "domain/extension/provider_driver_spec.hpp"
#include "domain/extension/renderer_spec.hpp"
#include "domain/extension/skill_spec.hpp"
#include "domain/extension/tool_spec.hpp"

namespace vq::extension {

struct ExtensionManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> runtime;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  std::optional<std::string> entrypoint;
  std::vector<std::string> providers;
  std::vector<ProviderDriverSpec> provider_drivers;
  std::vector<SkillSpec> skills;
  std::vector<ToolSpec> tools;
  std::vector<RendererSpec> renderers;
  std::vector<std::string> themes;
  std::vector<std::string> services;
  std::vector<std::string> channels;
  std::vector<MessageChannelSpec> message_channels;
  std::vector<EventChannelSpec> event_channels;
  std::vector<ConnectorSpec> connectors;
  std::vector<DeliverableTemplateSpec> deliverable_templates;
  std::optional<nlohmann::json> permissions;
  std::optional<nlohmann::json> settings;
  friend bool operator==(const ExtensionManifest&, const ExtensionManifest&) = default;
};

// The reading form: the manifest's fields, with identity texts that may be missing or
// null (these three shadow the manifest's own, which stay empty while reading).
struct ManifestHelper : ExtensionManifest {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> version;
};

// Reads manifest text without validating it; throws json::Error with the reader's message.
ExtensionManifest manifest_from_json_text(std::string_view text);
// Reads a parsed manifest and validates it. Throws vq::Error "[INVALID_ARGUMENT] invalid
// manifest: " followed by the reader's or the validation's message.
ExtensionManifest manifest_from_value(const nlohmann::json& value);
// Parses a bundle's manifest file and insists on an explicit scoped id and a valid
// version; returns the parsed value unchanged. Throws vq::Error with an INVALID_ARGUMENT text.
nlohmann::json parse_manifest_document(std::string_view text);

// As a JSON value (members in ascending key order).
nlohmann::json manifest_to_value(const ExtensionManifest& manifest);
// As compact text, keys in field order.
std::string write_manifest_json(const ExtensionManifest& manifest);

}  // namespace vq::extension

namespace vq::json {

template <>
struct Record<extension::ExtensionManifest> {
  using T = extension::ExtensionManifest;
  static constexpr std::string_view name = "ExtensionManifest";
  static constexpr auto fields = std::tuple{
      def("id", &T::id),
      def("name", &T::name),
      def("version", &T::version),
      opt("runtime", &T::runtime),
      opt("author", &T::author),
      opt("description", &T::description),
      opt("icon", &T::icon),
      opt("homepage", &T::homepage),
      opt("repository", &T::repository),
      opt("license", &T::license),
      opt("entrypoint", &T::entrypoint),
      def("providers", &T::providers).omit_empty(),
      def("providerDrivers", &T::provider_drivers).alias("provider_drivers").omit_empty(),
      def("skills", &T::skills).omit_empty(),
      def("tools", &T::tools).omit_empty(),
      def("renderers", &T::renderers).omit_empty(),
      def("themes", &T::themes).omit_empty(),
      def("services", &T::services).omit_empty(),
      def("channels", &T::channels).omit_empty(),
      def("message_channels", &T::message_channels).alias("messageChannels").omit_empty(),
      def("event_channels", &T::event_channels).alias("eventChannels").omit_empty(),
      def("connectors", &T::connectors).omit_empty(),
      def("deliverable_templates", &T::deliverable_templates).alias("deliverableTemplates").omit_empty(),
      opt("permissions", &T::permissions).alias("velquine.permissions"),
      opt("settings", &T::settings)};
};

// Reads as the manifest does, but the identity texts are optional.
template <>
struct Record<extension::ManifestHelper> {
  using T = extension::ManifestHelper;
  static constexpr std::string_view name = "ManifestHelper";
  static constexpr auto fields = [] {
    constexpr auto& all = Record<extension::ExtensionManifest>::fields;
    constexpr std::size_t identity = 3;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple{opt("id", &T::id), opt("name", &T::name), opt("version", &T::version),
                        std::get<identity + I>(all)...};
    }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(all)>> - identity>());
  }();
};

template <>
struct Codec<extension::ExtensionManifest> {
  static extension::ExtensionManifest read(const Node& n);
  static void write(Writer& w, const extension::ExtensionManifest& v) { detail::write_record(w, v); }
  static nlohmann::json value(const extension::ExtensionManifest& v) { return detail::record_value(v); }
};

}  // namespace vq::json
