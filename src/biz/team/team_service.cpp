#include "biz/team/team_service.hpp"

#include <set>
#include <thread>

#include "biz/team/orchestrator.hpp"
#include "biz/team/turn_port.hpp"
#include "common/util/os_error.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"
#include "infra/file_team_store/file_team_store.hpp"

namespace vq::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr std::string_view kTarget = "velquined_biz::team_service";

class FileTeamCatalog final : public TeamCatalogService {
 public:
  explicit FileTeamCatalog(std::shared_ptr<FileTeamStore> teams) : teams_(std::move(teams)) {}
  json list_teams() override { return teams_->list_teams(); }
  json get_team(const std::string& id) override { return teams_->get_team(id); }
  json create_team(const std::string& title, const std::optional<std::string>& description) override {
    return teams_->create_team(title, description);
  }
  json update_team(const std::string& id, const json& patch) override { return teams_->update_team(id, patch); }
  json copy_team(const std::string& id, const std::optional<std::string>& title) override {
    return teams_->copy_team(id, title);
  }
  rt::Task<json> remove_project_group(std::string id) override {
    auto teams = teams_;
    auto removing = [teams, id] { return teams->delete_team(id); };
    co_return co_await rt::spawn_blocking(std::move(removing));
  }
  json team_roster(const std::string& id) override { return teams_->team_roster(id); }
  json add_team_member(const std::string& id, const json& args) override { return teams_->add_team_member(id, args); }
  json remove_team_member(const std::string& id, const json& args) override {
    return teams_->remove_team_member(id, args);
  }
  json update_team_member(const std::string& id, const std::string& member_id, const json& patch) override {
    return teams_->update_team_member(id, member_id, patch);
  }
  json set_team_lead(const std::string& id, const std::string& member_id) override {
    return teams_->set_team_lead(id, member_id);
  }

 private:
  std::shared_ptr<FileTeamStore> teams_;
};

class TeamService final : public TeamCatalogService {
 public:
  explicit TeamService(TeamServiceDeps deps) : deps_(std::move(deps)) {}
  json list_teams() override { return deps_.inner->list_teams(); }
  json get_team(const std::string& id) override { return deps_.inner->get_team(id); }
  json create_team(const std::string& title, const std::optional<std::string>& description) override {
    return deps_.inner->create_team(title, description);
  }
  json update_team(const std::string& id, const json& patch) override { return deps_.inner->update_team(id, patch); }
  json copy_team(const std::string& id, const std::optional<std::string>& title) override {
    return deps_.inner->copy_team(id, title);
  }
  rt::Task<json> remove_project_group(std::string team_id) override;
  json team_roster(const std::string& id) override { return deps_.inner->team_roster(id); }
  json add_team_member(const std::string& id, const json& args) override {
    return deps_.inner->add_team_member(id, args);
  }
  json remove_team_member(const std::string& id, const json& args) override {
    return deps_.inner->remove_team_member(id, args);
  }
  json update_team_member(const std::string& id, const std::string& member_id, const json& patch) override {
    return deps_.inner->update_team_member(id, member_id, patch);
  }
  json set_team_lead(const std::string& id, const std::string& member_id) override {
    return deps_.inner->set_team_lead(id, member_id);
  }

 private:
  TeamServiceDeps deps_;
};

rt::Task<json> TeamService::remove_project_group(std::string team_id) {
  if (!deps_.deletion) throw Error("[UNAVAILABLE] team deletion runtime is not bound");
  const auto runtime = deps_.deletion;
  const fs::path dir = resolve_project_group_dir(runtime->data_dir, team_id);
  std::set<std::string> sessions;
  if (runtime->orchestrator) {
    auto store = runtime->orchestrator->store();
    auto listing = [store, team_id] { return store->list_team_sessions(team_id, std::nullopt); };
    for (const auto& row : co_await rt::spawn_blocking(std::move(listing))) sessions.insert(row.session_id);
  }
  // The tombstone goes first: a deletion it refuses (a corrupt tombstone file) keeps the team's
  // queued automation work and observers.
  mark_team_deleted(runtime->data_dir, team_id);
  if (runtime->orchestrator) {
    for (auto& id : runtime->orchestrator->prune_team_entries(team_id, sessions)) sessions.insert(std::move(id));
  }
  if (runtime->turns) {
    for (const auto& id : sessions) runtime->turns->stop_active_turn(id);
    // Turns of the team the listing did not name are not stopped: they get a short while to end.
    for (auto& id : runtime->turns->active_turn_sessions_of_team(team_id)) sessions.insert(std::move(id));
    const auto deadline = std::chrono::steady_clock::now() + deps_.settle_limit;
    while (true) {
      std::size_t remaining = 0;
      for (const auto& id : sessions) remaining += runtime->turns->has_active_turn(id) ? 1 : 0;
      if (remaining == 0) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(kTarget, "team active turns did not settle before directory removal",
                  {{"team_id", team_id}, {"remaining", remaining}});
        break;
      }
      co_await rt::sleep(std::chrono::milliseconds(20));
    }
  }
  if (runtime->orchestrator) runtime->orchestrator->prune_team_entries(team_id, sessions);
  auto removing = [dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return os_error_text(ec);
    return std::string();
  };
  const std::string failure = co_await rt::spawn_blocking(std::move(removing));
  if (!failure.empty()) throw Error("[INTERNAL] failed to remove project group '" + team_id + "': " + failure);
  co_return json{{"deleted", true}, {"teamId", team_id}};
}

}  // namespace

std::shared_ptr<TeamCatalogService> file_team_catalog(std::shared_ptr<FileTeamStore> teams) {
  return std::make_shared<FileTeamCatalog>(std::move(teams));
}

void TeamDeletionSlot::bind(const std::shared_ptr<const TeamDeletionRuntime>& runtime) {
  std::lock_guard lock(mutex_);
  if (bound_) throw Error("[FAILED_PRECONDITION] team deletion runtime already bound");
  bound_ = true;
  runtime_ = runtime;
}

std::shared_ptr<const TeamDeletionRuntime> TeamDeletionSlot::get() const {
  std::lock_guard lock(mutex_);
  return runtime_.lock();
}

TeamDeletionSlot& team_deletion_slot() {
  static TeamDeletionSlot slot;
  return slot;
}

std::shared_ptr<TeamCatalogService> new_team_service(TeamServiceDeps deps) {
  return std::make_shared<TeamService>(std::move(deps));
}

fs::path resolve_project_group_dir(const fs::path& data_dir, const std::string& team_id) {
  const std::string not_found = "[NOT_FOUND] project group '" + team_id + "' not found";
  const auto dir = layout::team_dir_if_exists(data_dir, team_id);
  if (!dir) throw Error(not_found);
  const fs::path teams = layout::teams_dir(data_dir);
  if (dir->parent_path() != teams || dir->filename() != team_id) {
    throw Error("[INVALID_ARGUMENT] invalid project group directory");
  }
  std::error_code ec;
  const auto status = fs::symlink_status(*dir, ec);
  if (ec) throw Error(not_found + ": " + os_error_text(ec));
  if (status.type() != fs::file_type::directory) {
    throw Error("[INVALID_ARGUMENT] project group directory must be a real directory");
  }
  const fs::path canonical_teams = fs::canonical(teams, ec);
  if (ec) throw Error("[INTERNAL] cannot resolve teams directory: " + os_error_text(ec));
  const fs::path canonical_dir = fs::canonical(*dir, ec);
  if (ec) throw Error("[INTERNAL] cannot resolve project group directory: " + os_error_text(ec));
  if (canonical_dir.parent_path() != canonical_teams || canonical_dir.filename() != team_id) {
    throw Error("[INVALID_ARGUMENT] project group directory escapes teams root");
  }
  if (!fs::exists(*dir / "team.json", ec)) throw Error("[NOT_FOUND] project group '" + team_id + "' has no team.json");
  return *dir;
}

}  // namespace vq::team
