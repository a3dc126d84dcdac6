#pragma once
// The pieces of handoff compaction that are plain text work: the instruction given to the
// summary model, the files and goal re-injected after the summary, and the scheme list of a run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/compaction/context_model.hpp"
#include "domain/session/context_strategy.hpp"

namespace vq::compaction {

inline constexpr std::string_view kHandoffSections[] = {"Goal & Scope",
                                                        "Confirmed Constraints & User Decisions",
                                                        "Completed Receipts & Verification",
                                                        "File & Symbol Ledger (R/W/Patch)",
                                                        "Generated Media & Artifact URIs",
                                                        "Rejected / Failed Approaches",
                                                        "Open Blockers & Risks",
                                                        "Next Concrete Action"};

// The instruction document with its sections, and "Focus: …" for a non-blank focus.
std::string build_handoff_instruction(const std::optional<std::string>& focus);
// Newest first, each path once, at most `limit`.
std::vector<std::string> collect_recent_files(const std::vector<FlatMessage>& messages, std::size_t limit);
std::optional<std::string> find_goal_snapshot(const std::vector<FlatMessage>& messages);
std::string build_working_set(const std::vector<std::string>& recent_files, const std::optional<std::string>& goal,
                              std::string_view task_section);
// The schemes a run goes through: the entries a manual trigger names (any case, in list
// order, enabled or not), else the enabled entries by priority, filtered by trigger.
std::vector<CompactionSchemeEntry> scheme_list(const ContextStrategy& strategy, const CompactionTrigger& trigger);

}  // namespace vq::compaction
