#include "infra/sqlite_session_repository/session_busy.hpp"

#include "common/log/log.hpp"

#include <cstdio>
#include <string>

namespace vq::session {

bool session_stats_are_busy(const SessionBusyStats& stats) noexcept {
  if (stats.queued_items != 0 || stats.running_turns != 0) return true;
  if (!stats.session_status) return false;
  const auto& s = *stats.session_status;
  return s == "running" || s == "waiting_lease" || s == "starting" || s == "delivering";
}

void report_session_drafts(std::string_view message) {
  std::string line = "[session_drafts] ";
  line += log::escape_controls(message);  // session ids and failure texts stay on the one line
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vq::session
