#pragma once
// A team member's main session and the team's session records as the team routes answer them.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "biz/chat/team_session_records.hpp"
#include "common/runtime/runtime.hpp"

namespace vq::http {

struct AppState;

// The member's main session in the team, created (with `title`, "主理人 Main Session" when blank)
// and registered when there is none. Concurrent calls for one member make one session.
rt::Task<chat::TeamSessionRecord> ensure_member_main_session(std::shared_ptr<session::SessionRepository> sessions,
                                                             std::filesystem::path data_dir, std::string team_id,
                                                             std::string agent_id, std::string member_id,
                                                             std::string title);
// Every session of the team (main, topic, reflection), only the agent's when given.
rt::Task<std::vector<chat::TeamSessionRecord>> list_all_team_session_records(
    std::shared_ptr<session::SessionRepository> sessions, std::filesystem::path data_dir, std::string team_id,
    std::optional<std::string> agent_id);
// {sessionId, teamId, agentId, memberId, role, title, status, fileScope, originSourceType,
// originSourceId, parentSessionId, reflectionDate, createdAtUnixMs, updatedAtUnixMs, hasMessages}.
nlohmann::json team_session_record_json(const chat::TeamSessionRecord& record);

}  // namespace vq::http
