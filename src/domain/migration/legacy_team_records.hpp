#pragma once
// The records an older layout kept in each team folder: the channels ("channels.json"), one
// message log per channel ("channel_messages/<id>.jsonl") and the team's session index
// ("team_sessions.json"). Only the layout migration reads them; nothing writes them any more.
// Every key is optional: an absent id reads as the empty text, anything else as none. Times are
// unsigned milliseconds: a negative one makes its record unreadable.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/strict.hpp"

namespace vq::migration {

struct LegacyChannel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> direction;
  std::optional<std::string> kind;
  std::optional<std::string> inboundTopic;
  std::optional<std::string> outboundTopic;
  std::optional<std::string> filterKey;
  std::optional<bool> enabled;
  std::optional<std::uint64_t> createdAtUnixMs;
  std::optional<std::uint64_t> updatedAtUnixMs;
  std::optional<std::string> pluginId;
  std::optional<bool> ingressEnabled;
};

struct LegacyChannelMessage {
  std::string id;
  std::optional<std::string> direction;
  std::optional<std::string> senderKind;
  std::optional<std::string> senderName;
  std::optional<std::string> senderId;
  std::optional<std::string> content;
  std::optional<std::string> dedupeKey;
  std::optional<std::string> traceSessionId;
  std::optional<std::string> traceTurnId;
  std::optional<std::string> traceAgentId;
  std::optional<nlohmann::json> externalMeta;
  std::optional<std::uint64_t> createdAtUnixMs;
};

struct LegacyTeamSession {
  std::string sessionId;
  std::optional<std::string> agentId;
  std::optional<std::string> memberId;
  std::optional<std::string> role;
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> fileScope;
  std::optional<std::string> originChannelId;
  std::optional<std::string> parentSessionId;
  std::optional<std::string> reflectionDate;
  std::optional<std::uint64_t> createdAtUnixMs;
};

// Each throws vq::Error with the JSON reader's text for a refused record (a wrong type, a
// repeated key).
LegacyChannel read_legacy_channel(const json::Node& value);
LegacyChannelMessage read_legacy_channel_message(const json::Node& value);
LegacyTeamSession read_legacy_team_session(const json::Node& value);

}  // namespace vq::migration

template <>
struct vq::json::Record<vq::migration::LegacyChannel> {
  using T = vq::migration::LegacyChannel;
  static constexpr std::string_view name = "LegacyChannel";
  static constexpr auto fields = std::tuple{
      json::def("id", &T::id),
      json::opt("name", &T::name),
      json::opt("direction", &T::direction),
      json::opt("kind", &T::kind),
      json::opt("inboundTopic", &T::inboundTopic),
      json::opt("outboundTopic", &T::outboundTopic),
      json::opt("filterKey", &T::filterKey),
      json::opt("enabled", &T::enabled),
      json::opt("createdAtUnixMs", &T::createdAtUnixMs),
      json::opt("updatedAtUnixMs", &T::updatedAtUnixMs),
      json::opt("pluginId", &T::pluginId),
      json::opt("ingressEnabled", &T::ingressEnabled),
  };
};

template <>
struct vq::json::Record<vq::migration::LegacyChannelMessage> {
  using T = vq::migration::LegacyChannelMessage;
  static constexpr std::string_view name = "LegacyChannelMessage";
  static constexpr auto fields = std::tuple{
      json::def("id", &T::id),
      json::opt("direction", &T::direction),
      json::opt("senderKind", &T::senderKind),
      json::opt("senderName", &T::senderName),
      json::opt("senderId", &T::senderId),
      json::opt("content", &T::content),
      json::opt("dedupeKey", &T::dedupeKey),
      json::opt("traceSessionId", &T::traceSessionId),
      json::opt("traceTurnId", &T::traceTurnId),
      json::opt("traceAgentId", &T::traceAgentId),
      json::opt("externalMeta", &T::externalMeta),
      json::opt("createdAtUnixMs", &T::createdAtUnixMs),
  };
};

template <>
struct vq::json::Record<vq::migration::LegacyTeamSession> {
  using T = vq::migration::LegacyTeamSession;
  static constexpr std::string_view name = "LegacyTeamSession";
  static constexpr auto fields = std::tuple{
      json::def("sessionId", &T::sessionId),
      json::opt("agentId", &T::agentId),
      json::opt("memberId", &T::memberId),
      json::opt("role", &T::role),
      json::opt("status", &T::status),
      json::opt("fileScope", &T::fileScope),
      json::opt("originChannelId", &T::originChannelId),
      json::opt("parentSessionId", &T::parentSessionId),
      json::opt("reflectionDate", &T::reflectionDate),
      json::opt("createdAtUnixMs", &T::createdAtUnixMs),
  };
};
