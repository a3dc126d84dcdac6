#pragma once
// The team service that the HTTP team API and the agent tools use to manage teams ("project
// groups" in messages). Ten operations pass straight to the team catalogue; removal is its own:
// it marks the team deleted, drops the team's entries in the orchestrator, cancels the running
// turns of the team's sessions, gives the team's other running turns up to 3 s to end, then
// deletes the team folder.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"

namespace vq {
class FileTeamStore;
}

namespace vq::team {

class TeamChannelOrchestrator;
class TeamTurnPort;

// The eleven team operations in slot order; JSON in and out as the HTTP team API speaks them.
class TeamCatalogService {
 public:
  virtual ~TeamCatalogService() = default;
  virtual nlohmann::json list_teams() = 0;                                                           // 1
  virtual nlohmann::json get_team(const std::string& team_id) = 0;                                   // 2
  virtual nlohmann::json create_team(const std::string& title, const std::optional<std::string>& description) = 0;  // 3
  virtual nlohmann::json update_team(const std::string& team_id, const nlohmann::json& patch) = 0;   // 4
  virtual nlohmann::json copy_team(const std::string& team_id, const std::optional<std::string>& title) = 0;  // 5
  virtual rt::Task<nlohmann::json> remove_project_group(std::string team_id) = 0;                    // 6
  virtual nlohmann::json team_roster(const std::string& team_id) = 0;                                // 7
  virtual nlohmann::json add_team_member(const std::string& team_id, const nlohmann::json& args) = 0;  // 8
  virtual nlohmann::json remove_team_member(const std::string& team_id, const nlohmann::json& args) = 0;  // 9
  virtual nlohmann::json update_team_member(const std::string& team_id, const std::string& member_id,
                                            const nlohmann::json& patch) = 0;  // 10
  virtual nlohmann::json set_team_lead(const std::string& team_id, const std::string& member_id) = 0;  // 11
};

// The catalogue over the team folders (FileTeamStore); its removal deletes the folder only.
std::shared_ptr<TeamCatalogService> file_team_catalog(std::shared_ptr<FileTeamStore> teams);

// What removing a team needs besides its folder: the chat runtime's active turns and the
// orchestrator (the team's session index and its entries of the team's sessions).
struct TeamDeletionRuntime {
  std::filesystem::path data_dir;
  std::shared_ptr<TeamTurnPort> turns;                    // the chat runtime's active turns
  std::shared_ptr<TeamChannelOrchestrator> orchestrator;  // optional (its store is used too)
};

// A cell that takes one binding of the deletion runtime. A second binding is refused with
// "[FAILED_PRECONDITION] team deletion runtime already bound" and the first stays. It does not
// keep the runtime alive: the daemon's wiring owns it, so it ends with the daemon.
class TeamDeletionSlot {
 public:
  void bind(const std::shared_ptr<const TeamDeletionRuntime>& runtime);
  // Null before the binding, and after its owner let it go.
  std::shared_ptr<const TeamDeletionRuntime> get() const;

 private:
  mutable std::mutex mutex_;
  bool bound_ = false;
  std::weak_ptr<const TeamDeletionRuntime> runtime_;
};

// The process's slot, bound once at start-up.
TeamDeletionSlot& team_deletion_slot();

struct TeamServiceDeps {
  std::shared_ptr<TeamCatalogService> inner;
  std::shared_ptr<const TeamDeletionRuntime> deletion;
  std::chrono::milliseconds settle_limit{3000};
};

// The daemon's team service: the catalogue with the full project group removal.
std::shared_ptr<TeamCatalogService> new_team_service(TeamServiceDeps deps);

// The team folder of a valid, existing team whose folder is a real directory directly under the
// data directory's teams folder and holds team.json; "[NOT_FOUND] project group '<id>' not
// found", "[INVALID_ARGUMENT] project group directory escapes teams root", ...
std::filesystem::path resolve_project_group_dir(const std::filesystem::path& data_dir, const std::string& team_id);

}  // namespace vq::team
