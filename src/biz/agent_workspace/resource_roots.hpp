#pragma once
// Which files the desktop application may read through the resource API, and to which real
// file a requested path resolves: a documented part of an installed skill; for an agent, a path
// inside the workspace or shared-asset root recorded for the session's turn when the turn was
// prepared, or the agent's published avatar; for a project or team, a path inside its
// workspace. Every refusal is thrown as vq::Error; those starting "[FORBIDDEN]" are permission
// errors. All calls block (file system, stores).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vq::agent_workspace {

namespace fs = std::filesystem;

struct ResourceRequest {
  std::string agent_id;
  std::string path;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> space_id;
};

struct AuthorizedResource {
  fs::path path;
  bool skill_resource = false;
  friend bool operator==(const AuthorizedResource&, const AuthorizedResource&) = default;
};

// What the stores supply for an agent id.
struct AgentRecordView {
  std::optional<std::string> avatar;  // the published avatar
  fs::path own_folder;                // absolute
};
struct TurnView {
  std::string id;
  std::optional<std::string> metadata_json;
  std::optional<std::string> workspace_root;  // recorded with the turn itself
  std::optional<std::string> space_id;
};
struct SessionView {
  std::string owner_agent_id;
  std::vector<TurnView> turns;  // in the store's order
};

class ResourceStores {
 public:
  virtual ~ResourceStores() = default;
  // A store error is thrown as vq::Error and passed on unchanged.
  virtual AgentRecordView load_agent_record(const std::string& agent_id) = 0;
  virtual std::optional<SessionView> load_agent_session(const std::string& agent_id,
                                                        const std::string& session_id) = 0;
};

// Where skill roots are looked for.
struct SkillRootSources {
  fs::path data_dir;
  std::optional<std::string> home;
};
// Directories holding a "SKILL.md": one level below the skill folders, up to three levels below
// the installed extension files, and the folders of the data directory's installed skills with
// their "skills" folders; canonical, each once.
std::vector<fs::path> find_skill_roots(const SkillRootSources& sources);

// The path without a trailing ":<line>", ":<line>:<col>" or ":<from>-<to>"; none without one.
std::optional<std::string> strip_line_reference(std::string_view path);
// A recorded root: a string starting with "/". Refusals: "[FORBIDDEN] invalid resource root",
// "[FORBIDDEN] resource root must be canonical".
std::string read_resource_root(const nlohmann::json& value);
// Resolves `path` under a recorded root that must still be canonical, also without its line
// reference and, for relative paths, as "/" + path.
fs::path resolve_in_recorded_workspace(const std::string& root, const std::string& path);
// Joins a relative path through the sandbox resolver; the canonical result must lie under `root`.
fs::path resolve_in_workspace_root(const fs::path& root, const std::string& path);
// "resourceWorkspaceRoot" of a turn's metadata when present and non-empty.
std::optional<std::string> turn_resource_workspace_root(std::string_view metadata_json);

class ResourceAuthorizer {
 public:
  using Clock = std::chrono::steady_clock;
  // The most session roots kept at once.
  static constexpr std::size_t kCacheCapacity = 1024;
  // `skill_sources` is asked at each request (the data directory and HOME can change).
  ResourceAuthorizer(std::shared_ptr<ResourceStores> stores, std::function<SkillRootSources()> skill_sources,
                     std::function<Clock::time_point()> now = Clock::now);

  AuthorizedResource authorize_agent_resource(const ResourceRequest& request);
  // How many session roots are kept now.
  std::size_t cached_roots();

 private:
  struct Roots {
    std::string workspace;
    std::optional<std::string> shared;
  };
  // Agent, session, space and turn ids, the last two trimmed (blank: none).
  using CacheKey = std::tuple<std::string, std::string, std::string, std::string>;

  std::optional<fs::path> skill_resource(const std::string& path) const;
  fs::path workspace_rule(const ResourceRequest& request, const fs::path& data_dir) const;
  fs::path session_rule(const ResourceRequest& request);
  Roots session_roots(const ResourceRequest& request, const AgentRecordView& agent, const SessionView& session) const;

  std::shared_ptr<ResourceStores> stores_;
  std::function<SkillRootSources()> skill_sources_;
  std::function<Clock::time_point()> now_;
  std::mutex cache_mu_;
  std::map<CacheKey, std::pair<Roots, Clock::time_point>> cache_;
};

}  // namespace vq::agent_workspace
