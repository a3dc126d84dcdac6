// The analytics store's reads of team databases, which belong to team orchestration: the
// dashboard only counts what is there.
#include "infra/analytics_store/analytics_store.hpp"

#include "infra/team_db/automation_store.hpp"

namespace vq::analytics {

std::vector<team_db::TeamSessionActivity> AnalyticsStore::team_session_activity(const std::filesystem::path& data_dir,
                                                                                const std::string& team_id,
                                                                                bool with_activity) {
  return team_db::list_team_session_activity(data_dir, team_id, with_activity);
}

team_db::TeamAutomationCounts AnalyticsStore::team_automation_counts(const std::filesystem::path& data_dir,
                                                                     const std::string& team_id) {
  return team_db::count_team_automation(data_dir, team_id);
}

}  // namespace vq::analytics
