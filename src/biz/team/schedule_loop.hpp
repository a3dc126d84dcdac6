#pragma once
// The team schedule loop: every 15 s (the first tick at once) it runs each enabled schedule's
// due slot at most once (dedupe key "scheduled:<slot ms>") and moves its next run forward.
#include <cstdint>
#include <memory>

#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"

namespace vq::team {

class TeamChannelOrchestrator;

// One pass over every team's schedules at `now_ms`; what the loop does on each tick.
rt::Task<void> schedule_tick(std::shared_ptr<TeamChannelOrchestrator> orchestrator, std::int64_t now_ms);

// Ticks until the token is cancelled.
rt::Task<void> run_schedule_loop(std::shared_ptr<TeamChannelOrchestrator> orchestrator,
                                 rt::CancellationToken shutdown);

}  // namespace vq::team
