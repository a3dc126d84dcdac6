#pragma once
// The checks the team-facing tool families share: how their arguments are read, who may reach
// which team, how a page limit is read, how the file scopes of a lease compare, and how a change
// to a team is announced. Every failure is thrown as vq::Error "[CODE] message".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vq {

class EventPublisher;

// The string under `key` when `args` is an object and the value a string, trimmed; empty or any
// other type counts as absent.
std::optional<std::string> optional_trimmed_string(const nlohmann::json& args, std::string_view key);
// `teamId`: "[INVALID_ARGUMENT] teamId is required" / "... teamId must be a team scope id".
std::string require_team_scope_id(const nlohmann::json& args);
// "[INVALID_ARGUMENT] teamId is required" for none.
std::string require_team_id(const std::optional<std::string>& id);
// `limit` as a non-negative integer (else 50), capped at 200; 0 reads as 1.
std::uint32_t read_page_limit(const nlohmann::json& args);

// What the session, connector and schedule families keep of a call's context.
struct AutomationScope {
  std::optional<std::string> team_id;  // trusted: the context's team, else a team-scope project
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> turn_id;
  bool assistant = false;  // the project is "__assistant__"
};

struct AutomationTeam {
  std::optional<std::string> team_id;
};
// The team a connector or schedule call acts on (see the family tools); none only for the
// Assistant without a team that named none.
AutomationTeam resolve_automation_team(const std::optional<AutomationScope>& scope, const nlohmann::json& args);

// The lease scopes of team topic work: trimmed, without leading "./" or "/" and trailing "/".
// "[INVALID_ARGUMENT] fileScope contains path traversal: '<raw>'" for a ".." segment,
// "[INVALID_ARGUMENT] fileScope contains a NUL character" for a NUL.
std::string normalize_file_scope(std::string_view raw);
// The entries that normalise, in order; the others are dropped.
std::vector<std::string> normalize_file_scopes(const std::vector<std::string>& scopes);
bool is_whole_workspace_scope(std::string_view scope) noexcept;
bool file_scopes_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Publishes `name` with the payload (given a team, its `teamId` and `projectId` set to it), then
// "project_changed" with {"action": name, "project": payload}. Publishing failures are ignored.
void publish_team_event(EventPublisher* bus, std::string_view name, const std::optional<std::string>& team_id,
                        nlohmann::json payload);
// Only the second half: "project_changed" with {"action": action, "project": project}.
void publish_project_changed(EventPublisher* bus, std::string_view action, const nlohmann::json& project);

}  // namespace vq
