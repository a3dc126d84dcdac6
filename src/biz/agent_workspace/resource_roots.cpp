#include "biz/agent_workspace/resource_roots.hpp"

#include <algorithm>
#include <set>

#include "biz/tool/core_tool_set.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "common/fs/walk_budget.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "common/util/unique_list.hpp"

namespace vq::agent_workspace {

using nlohmann::json;
using tool::files::path_is_under;
using tool::files::resolve_sandbox_path;

namespace {

// Cached session roots are reused while at most this many whole seconds have passed; an older
// entry can never serve again and goes at the next insert. The ids of a key come from the
// request, so the cache holds at most kCacheCapacity entries (the oldest goes first).
constexpr auto kCacheLifetime = std::chrono::seconds(4);
constexpr int kPluginSkillDepth = 3;

[[noreturn]] void refuse(std::string text) { throw Error(std::move(text)); }

[[noreturn]] void refuse_fs(const std::error_code& ec) { throw Error(os_error_text(ec)); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool holds_skill(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "SKILL.md", ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void add_canonical(UniqueList<fs::path, PathHash>& roots, const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  if (ec) return;
  roots.add(std::move(canon));
}

void add_children_with_skill(UniqueList<fs::path, PathHash>& roots, const fs::path& folder, WalkBudget& budget) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && budget.take(); it.increment(ec)) {
    if (is_dir(it->path()) && holds_skill(it->path())) add_canonical(roots, it->path());
  }
}

// A path the skill rule admits below a skill root: its "SKILL.md", or a file under its
// "references" or "scripts" folder.
bool is_documented_skill_file(const fs::path& rest) {
  std::vector<std::string> parts;
  for (const fs::path& part : rest) parts.push_back(part.string());
  if (parts.size() == 1 && parts[0] == "SKILL.md") return true;
  if (parts.size() < 2 || (parts[0] != "references" && parts[0] != "scripts")) return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return !p.empty() && p != "." && p != ".." && p.find('/') == std::string::npos;
  });
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path resolved_or_refused(const tool::files::PathResolution& r) {
  if (!r) refuse(r.message);
  return *r.path;
}

// The first admitted of several attempts; the first attempt's refusal when none is.
template <class Attempt>
std::optional<fs::path> first_success(const std::vector<std::string>& paths, Attempt attempt) {
  for (const std::string& p : paths) {
    try {
      return attempt(p);
    } catch (const Error&) {
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> find_skill_roots(const SkillRootSources& sources) {
  UniqueList<fs::path, PathHash> roots;
  WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
  std::vector<fs::path> skill_folders{sources.data_dir / "skills"};
  std::vector<fs::path> plugin_folders{layout::plugin_files_dir(sources.data_dir)};
  if (sources.home) {
    const fs::path home(*sources.home);
    for (const fs::path& rel : {fs::path(".agents/skills"), fs::path(".omp/agent/skills"), fs::path(".codex/skills"),
                                fs::path(".velquine/skills"), fs::path(".velquine-sit/skills")})
      skill_folders.push_back(home / rel);
    plugin_folders.push_back(home / ".velquine" / "plugin" / "files");
    plugin_folders.push_back(home / ".velquine-sit" / "plugin" / "files");
  }
  for (const fs::path& folder : skill_folders) add_children_with_skill(roots, folder, budget);
  for (const fs::path& folder : plugin_folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end && budget.take(); it.increment(ec)) {
      if (!is_dir(it->path())) continue;
      if (holds_skill(it->path())) add_canonical(roots, it->path());
      if (it.depth() + 1 >= kPluginSkillDepth) it.disable_recursion_pending();
    }
  }
  for (const fs::path& folder : tool::installed_skill_roots(sources.data_dir)) {
    if (holds_skill(folder)) add_canonical(roots, folder);
    add_children_with_skill(roots, folder / "skills", budget);
  }
  return roots;
}

std::optional<std::string> strip_line_reference(std::string_view path) {
  const std::size_t colon = path.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = path.substr(colon + 1);
  const std::size_t dash = suffix.find('-');
  const bool reference = all_digits(suffix) || (dash != std::string_view::npos && all_digits(suffix.substr(0, dash)) &&
                                                 all_digits(suffix.substr(dash + 1)));
  if (!reference) return std::nullopt;
  std::string_view rest = path.substr(0, colon);
  if (const std::size_t again = rest.rfind(':'); again != std::string_view::npos && all_digits(rest.substr(again + 1)))
    rest = rest.substr(0, again);
  return std::string(rest);
}

std::string read_resource_root(const json& value) {
  if (!value.is_string()) refuse("[FORBIDDEN] invalid resource root");
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.front() != '/') refuse("[FORBIDDEN] resource root must be canonical");
  return text;
}

fs::path resolve_in_workspace_root(const fs::path& root, const std::string& path) {
  const fs::path joined = !path.empty() && path.front() == '/' ? fs::path(path)
                                                               : resolved_or_refused(resolve_sandbox_path(root, path));
  std::error_code ec;
  fs::path canon = fs::canonical(joined, ec);
  if (ec) refuse_fs(ec);
  if (!path_is_under(canon, root)) refuse("[FORBIDDEN] resource outside authorized workspace");
  return canon;
}

fs::path resolve_in_recorded_workspace(const std::string& root, const std::string& path) {
  std::error_code ec;
  const fs::path canon = fs::canonical(root, ec);
  if (ec) refuse_fs(ec);
  if (canon != fs::path(root)) refuse("[FORBIDDEN] recorded workspace is no longer canonical");
  try {
    return resolve_in_workspace_root(canon, path);
  } catch (const Error&) {
    std::vector<std::string> retries;
    if (auto stripped = strip_line_reference(path)) retries.push_back(*std::move(stripped));
    if (path.empty() || path.front() != '/') {
      retries.push_back("/" + path);
      if (auto stripped = strip_line_reference(retries.back())) retries.push_back(*std::move(stripped));
    }
    if (auto found = first_success(retries, [&](const std::string& p) { return resolve_in_workspace_root(canon, p); }))
      return *std::move(found);
    throw;
  }
}

std::optional<std::string> turn_resource_workspace_root(std::string_view metadata_json) {
  const json metadata = vq::json::parse_value_or_discarded(metadata_json);
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find("resourceWorkspaceRoot");
  if (it == metadata.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

ResourceAuthorizer::ResourceAuthorizer(std::shared_ptr<ResourceStores> stores,
                                       std::function<SkillRootSources()> skill_sources,
                                       std::function<Clock::time_point()> now)
    : stores_(std::move(stores)), skill_sources_(std::move(skill_sources)), now_(std::move(now)) {}

std::size_t ResourceAuthorizer::cached_roots() {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

AuthorizedResource ResourceAuthorizer::authorize_agent_resource(const ResourceRequest& request) {
  if (auto skill = skill_resource(request.path)) return {*std::move(skill), true};
  if (!request.agent_id.starts_with("agt_")) return {workspace_rule(request, skill_sources_().data_dir), false};
  return {session_rule(request), false};
}

std::optional<fs::path> ResourceAuthorizer::skill_resource(const std::string& requested) const {
  const SkillRootSources sources = skill_sources_();
  std::string p = strip_line_reference(requested).value_or(requested);
  p = std::string(trim(p));
  if (p.starts_with("~/")) {
    if (!sources.home) return std::nullopt;
    p = (fs::path(*sources.home) / p.substr(2)).string();
  } else if (p.starts_with("Users/") || p.starts_with("home/")) {
    p = "/" + p;
  }
  // A NUL would cut the path short in the system calls: such a text names no skill file.
  if (p.empty() || p.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path canon = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(canon, ec)) return std::nullopt;
  for (const fs::path& root : find_skill_roots(sources)) {
    if (path_is_under(canon, root) && is_documented_skill_file(canon.lexically_relative(root))) return canon;
  }
  return std::nullopt;
}

fs::path ResourceAuthorizer::workspace_rule(const ResourceRequest& request, const fs::path& data_dir) const {
  const std::string& id = request.agent_id;
  const std::string& path = request.path;
  std::optional<fs::path> root;
  if (auto team_dir = layout::team_dir_if_exists(data_dir, id)) {
    std::vector<fs::path> candidates;
    // The team's asset folder only as the team API stores it, an absolute path; a relative one
    // (hand-edited or older) gives no candidate and the team's workspace serves.
    if (auto asset = tool::team_asset_root(*team_dir / "team.json", data_dir)) candidates.push_back(*std::move(asset));
    candidates.push_back(*team_dir / "workspace");
    for (const fs::path& candidate : candidates) {
      auto canon = canonical_of(candidate);
      if (canon && is_dir(*canon)) {
        root = std::move(canon);
        break;
      }
    }
  }
  if (!root) root = layout::named_workspace_dir(data_dir, id);

  std::vector<std::string> candidates{path};
  const std::optional<std::string> stripped = strip_line_reference(path);
  if (stripped) candidates.push_back(*stripped);
  if (path.empty() || path.front() != '/') {
    candidates.push_back("/" + path);
    if (stripped) candidates.push_back("/" + *stripped);
  }
  for (const std::string& candidate : candidates) {
    if (!candidate.empty() && candidate.front() == '/') {
      const auto canon = canonical_of(candidate);
      const auto canon_root = canonical_of(*root);
      if (canon && canon_root) {
        if (path_is_under(*canon, *canon_root)) return *canon;
      } else if (candidate == path && path_is_under(fs::path(candidate), *root)) {
        return fs::path(candidate);
      }
      continue;
    }
    const auto resolved = resolve_sandbox_path(*root, candidate);
    std::error_code ec;
    if (resolved && fs::exists(*resolved.path, ec)) return *resolved.path;
  }
  if (!path.empty() && path.front() == '/') refuse("Path is outside the authorized workspace");
  return resolved_or_refused(resolve_sandbox_path(*root, path));
}

fs::path ResourceAuthorizer::session_rule(const ResourceRequest& request) {
  const AgentRecordView agent = stores_->load_agent_record(request.agent_id);
  if (!request.session_id) {
    if (request.turn_id) refuse("[FORBIDDEN] turnId requires sessionId");
    if (!agent.avatar || agent.avatar->starts_with("https://")) refuse("[FORBIDDEN] no published local avatar");
    if (request.path != *agent.avatar)
      refuse("[FORBIDDEN] only the current published avatar is accessible without a session");
    return resolve_in_recorded_workspace(agent.own_folder.string(), request.path);
  }
  const std::string& session_id = *request.session_id;
  const bool valid_id = !session_id.empty() && std::all_of(session_id.begin(), session_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid_id) refuse("[FORBIDDEN] invalid sessionId");
  const std::optional<SessionView> session = stores_->load_agent_session(request.agent_id, session_id);
  if (!session) refuse("[FORBIDDEN] agent session not found");
  if (session->owner_agent_id != request.agent_id) refuse("[FORBIDDEN] session owner mismatch");

  // Keyed as the roots are chosen: by the trimmed ids, a blank turn or space as none.
  const auto trimmed = [](const std::optional<std::string>& id) { return std::string(id ? trim(*id) : ""); };
  const CacheKey key{request.agent_id, session_id, trimmed(request.space_id), trimmed(request.turn_id)};
  const auto fresh = [&](Clock::time_point at, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) <= kCacheLifetime;
  };
  std::optional<Roots> roots;
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && fresh(it->second.second, now_())) roots = it->second.first;
  }
  if (!roots) {
    roots = session_roots(request, agent, *session);
    const Clock::time_point now = now_();
    std::lock_guard lock(cache_mu_);
    std::erase_if(cache_, [&](const auto& entry) { return !fresh(entry.second.second, now); });
    if (cache_.size() >= kCacheCapacity && !cache_.contains(key)) {
      auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                     [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
      cache_.erase(oldest);
    }
    cache_.insert_or_assign(key, std::pair{*roots, now});
  }

  try {
    return resolve_in_recorded_workspace(roots->workspace, request.path);
  } catch (const Error&) {
    if (!roots->shared) throw;
    const std::string& path = request.path;
    if (!path.empty() && path.front() == '/') return resolve_in_recorded_workspace(*roots->shared, path);
    std::vector<std::string> attempts{"/" + path};
    if (auto stripped = strip_line_reference(attempts.back())) attempts.push_back(*std::move(stripped));
    const std::string shared = *roots->shared;
    if (auto found = first_success(attempts, [&](const std::string& p) { return resolve_in_recorded_workspace(shared, p); }))
      return *std::move(found);
    throw;
  }
}

ResourceAuthorizer::Roots ResourceAuthorizer::session_roots(const ResourceRequest& request,
                                                            const AgentRecordView& agent,
                                                            const SessionView& session) const {
  if (session.turns.empty()) refuse("[FORBIDDEN] session has no trusted resource context");
  std::vector<const TurnView*> consulted;
  const std::string_view turn_id = request.turn_id ? trim(*request.turn_id) : std::string_view();
  if (!turn_id.empty()) {
    auto it = std::find_if(session.turns.begin(), session.turns.end(), [&](const TurnView& t) { return t.id == turn_id; });
    if (it == session.turns.end()) refuse("[FORBIDDEN] turn does not belong to session");
    consulted.push_back(&*it);
  } else {
    for (const TurnView& turn : session.turns) consulted.push_back(&turn);
  }
  const std::string_view requested_space = request.space_id ? trim(*request.space_id) : std::string_view();

  std::optional<Roots> roots;
  for (const TurnView* turn : consulted) {
    json metadata = nullptr;
    if (turn->metadata_json) {
      metadata = vq::json::parse_value_or_discarded(*turn->metadata_json);
      if (metadata.is_discarded()) refuse("[FORBIDDEN] invalid turn metadata");
    }
    const json* meta_space = nullptr;
    if (metadata.is_object()) {
      if (auto it = metadata.find("resourceSpaceId"); it != metadata.end() && it->is_string()) meta_space = &*it;
    }
    std::optional<std::string> turn_space = meta_space ? std::optional(meta_space->get<std::string>()) : turn->space_id;
    std::optional<std::string> usable;
    for (const std::optional<std::string>& candidate :
         {meta_space ? std::optional(meta_space->get<std::string>()) : std::nullopt, turn->space_id}) {
      if (!candidate) continue;
      const std::string_view trimmed = trim(*candidate);
      if (!trimmed.empty() && !layout::is_team_scope_id(trimmed)) {
        usable = std::string(trimmed);
        break;
      }
    }
    if (turn_id.empty() && !usable && turn_space && layout::is_team_scope_id(*turn_space)) continue;
    if (!requested_space.empty() && usable && *usable != requested_space) refuse("[FORBIDDEN] resource space mismatch");

    Roots turn_roots;
    if (metadata.is_object() && metadata.contains("resourceWorkspaceRoot")) {
      // A turn without a shared folder records no such member; any value there must be a root.
      if (auto it = metadata.find("resourceSharedAssetRoot"); it != metadata.end())
        turn_roots.shared = read_resource_root(*it);
      turn_roots.workspace = read_resource_root(metadata["resourceWorkspaceRoot"]);
    } else if (turn->workspace_root) {
      turn_roots.workspace = read_resource_root(json(*turn->workspace_root));
    } else if (metadata.is_object() && metadata.contains("resourceSpaceId")) {
      refuse("[FORBIDDEN] incomplete resource context");
    } else if (turn != &session.turns.front()) {
      refuse("[FORBIDDEN] legacy review turn has no trusted root");
    } else {
      turn_roots.workspace = agent.own_folder.string();
    }
    roots = std::move(turn_roots);
  }
  if (!roots) refuse("[FORBIDDEN] ambiguous session resource roots; turnId required");
  return *std::move(roots);
}

}  // namespace vq::agent_workspace
