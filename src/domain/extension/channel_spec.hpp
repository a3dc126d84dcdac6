#pragma once
// Channels an extension declares: message channels (a messaging platform it talks to)
// and event channels (a stream of events of one type). Written in snake_case; the
// camelCase keys are accepted on reading.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/strict.hpp"

namespace vq::extension {

struct EventChannelSpec {
  std::string id;
  std::string name;
  std::string event_type;
  std::optional<std::string> description;
  std::optional<std::string> source;
  std::optional<std::string> filter;
  std::map<std::string, nlohmann::json> config;
  friend bool operator==(const EventChannelSpec&, const EventChannelSpec&) = default;
};

struct MessageChannelSpec {
  std::string id;
  std::string name;
  std::string provider;
  std::optional<std::string> description;
  std::optional<std::string> webhook_url;
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  std::map<std::string, nlohmann::json> config;
  std::vector<std::string> supported_message_types;
  bool bidirectional = false;
  friend bool operator==(const MessageChannelSpec&, const MessageChannelSpec&) = default;
};

}  // namespace vq::extension

namespace vq::json {

template <>
struct Record<extension::EventChannelSpec> {
  using T = extension::EventChannelSpec;
  static constexpr std::string_view name = "EventChannelSpec";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("name", &T::name),
                                            req("event_type", &T::event_type).alias("eventType").alias("kind"),
                                            opt("description", &T::description),
                                            opt("source", &T::source),
                                            opt("filter", &T::filter),
                                            def("config", &T::config).omit_empty()};
};

template <>
struct Record<extension::MessageChannelSpec> {
  using T = extension::MessageChannelSpec;
  static constexpr std::string_view name = "MessageChannelSpec";
  static constexpr auto fields = std::tuple{
      req("id", &T::id),
      req("name", &T::name),
      req("provider", &T::provider),
      opt("description", &T::description),
      opt("webhook_url", &T::webhook_url).alias("webhookUrl"),
      opt("app_id", &T::app_id).alias("appId"),
      opt("app_secret", &T::app_secret).alias("appSecret"),
      def("config", &T::config).omit_empty(),
      def("supported_message_types", &T::supported_message_types).alias("supportedMessageTypes").omit_empty(),
      def("bidirectional", &T::bidirectional)};
};

}  // namespace vq::json
