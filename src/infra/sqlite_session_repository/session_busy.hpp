#pragma once
// Small checks the session clean-up and the draft recovery use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::session {

// One row of the clean-up's per-session statistics.
struct SessionBusyStats {
  std::optional<std::string> session_status;
  std::uint64_t queued_items = 0;   // queue items "pending" or "delivering"
  std::uint64_t running_turns = 0;  // turns "running", "starting" or "delivering"
};

// Queued items, running turns, or a status of "running", "waiting_lease", "starting", "delivering".
bool session_stats_are_busy(const SessionBusyStats& stats) noexcept;

// "[session_drafts] <message>" on standard error.
void report_session_drafts(std::string_view message);

}  // namespace vq::session
