#pragma once
// Snap-compact: the deterministic checkpoint that replaces an evicted prefix of a history (the
// user's goals, receipts of finished episodes, the files touched, context inherited from earlier
// checkpoints and the state of background tasks), the stored message pair that carries it, and
// the section on the session's background tasks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/compaction/semantic_compact.hpp"
#include "domain/session/session_records.hpp"
#include "infra/task_records/task_records.hpp"

namespace vq::compaction {

inline constexpr std::string_view kSnapshotTag = "context_snapshot";
inline constexpr std::string_view kHandoffTag = "context_checkpoint";
inline constexpr std::string_view kCheckpointAck = "Understood. Continuing from checkpoint.";

// One stored "user" row carrying the two model messages the model sees.
struct CheckpointMessages {
  session::StoredSessionMessage stored;
  std::vector<ModelMessage> messages;
};

std::string format_episode_receipt(const EpisodeReceipt& receipt);
std::string build_snap_checkpoint(const std::vector<ModelMessage>& evicted, const std::vector<EpisodeReceipt>& receipts,
                                  const SnapCompactParams& params, std::string_view task_section);
CheckpointMessages make_checkpoint_messages(const std::string& session_id, std::string_view scheme, std::string_view tag,
                                            std::string_view text);
// In-flight and recently failed or truncated tasks of the session, from the store's listing.
std::string build_task_status_section(const std::string& session_id, const std::vector<tasks::TaskRecord>& records);

}  // namespace vq::compaction
