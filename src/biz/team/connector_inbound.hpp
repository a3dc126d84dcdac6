#pragma once
// Messages from outside platforms: channel connectors publish events named "<x>.inbound";
// the inbound loop finds the one team connector each belongs to and the ingest records it as
// a connector event and starts it as an automation turn of the team lead's main session (queued
// while that session is busy), whose answer goes back to the connector's reply topic when the
// turn ends.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/team/connector_stream.hpp"
#include "biz/team/orchestrator.hpp"

namespace vq::team {

struct InboundRequest {
  std::string team_id;
  std::string connector_id;
  std::string sender_name;
  std::string content;
  std::optional<std::string> sender_id;
  std::optional<std::string> dedupe_key;
  nlohmann::json payload;
};

struct IngestResult {
  ConnectorEvent event;
  std::string session_id;
  bool duplicate = false;
  // The turn started for the event (for a duplicate: the earlier event's); none when the event
  // waits behind a running turn or its turn failed to start.
  std::optional<std::string> turn_id;
};

bool accepts_inbound(const TeamConnector& connector);
// Every constraint the scope sets (chatId, repo, databaseId, feedUrl) holds for the payload.
bool scope_matches(const TeamConnector& connector, const std::optional<nlohmann::json>& payload);
// The scope's trimmed filterKey, else the connector's identity id.
std::optional<std::string> binding_filter_key(const TeamConnector& connector);
// Whether the connector listens to events named `event_name`.
bool inbound_topic_matches(const TeamConnector& connector, const std::string& event_name,
                           const std::vector<extension::ExtensionManifest>& manifests);

// The one connector an inbound event belongs to; none (with the reason logged) when no
// connector or more than one matches.
std::optional<TeamConnector> select_inbound_connector(const std::vector<TeamConnector>& connectors,
                                                      const std::string& event_name, const nlohmann::json& payload,
                                                      const std::vector<extension::ExtensionManifest>& manifests);

// The message the lead agent receives, with its channel context block.
std::string build_channel_context_message(const TeamConnector& connector, const std::vector<TeamConnector>& team_connectors,
                                          const InboundRequest& request, const ProjectGroup& group,
                                          const std::vector<extension::ExtensionManifest>& manifests);

// Records the message and starts (or queues) the lead's turn. A turn that fails to start for
// another reason than a busy session throws its error after the event recorded it.
rt::Task<IngestResult> ingest_inbound(std::shared_ptr<TeamChannelOrchestrator> orchestrator, ManifestLister manifests,
                                      InboundRequest request);

// Reads the bus's control channel until `shutdown` fires or the bus closes.
rt::Task<void> external_inbound_loop(std::shared_ptr<TeamChannelOrchestrator> orchestrator,
                                     std::shared_ptr<EventBus> bus, ManifestLister manifests,
                                     rt::CancellationToken shutdown);

}  // namespace vq::team
