#include "domain/migration/legacy_team_records.hpp"

namespace vq::migration {

LegacyChannel read_legacy_channel(const json::Node& value) { return json::read<LegacyChannel>(value); }

LegacyChannelMessage read_legacy_channel_message(const json::Node& value) {
  return json::read<LegacyChannelMessage>(value);
}

LegacyTeamSession read_legacy_team_session(const json::Node& value) { return json::read<LegacyTeamSession>(value); }

}  // namespace vq::migration
