// Connect methods for files: project file listing, attachment deletion and saving an agent
// memory. All run on the blocking pool.
#include "common/error.hpp"
#include "common/fs/path_within.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/reach.hpp"
#include "common/json/read.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/agent_memory.hpp"
#include "domain/fs/layout.hpp"
#include "domain/fs/project_files.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vq::http::connect_methods {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr std::size_t kAgentFolderHintLimit = 49;

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// The file's JSON value; none when it is missing or unreadable (a FIFO, or past the bound of a
// team.json).
std::optional<json> read_json_file(const stdfs::path& p) {
  std::error_code ec;
  const auto text = read_file(p, ec, kConfigReadBound, Links::follow);
  if (!text) return std::nullopt;
  try {
    return vq::json::parse_value(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<stdfs::path> team_roots(const stdfs::path& data_dir, const stdfs::path& team_dir) {
  std::vector<stdfs::path> roots;
  if (auto doc = read_json_file(team_dir / "team.json")) {
    // An absolute asset folder only as the team API stores it, a relative one only while it
    // stays inside the team folder.
    for (const char* key : {"assetFolder", "assetRoot"}) {
      auto value = first_string_field(*doc, {key});
      if (!value) continue;
      const std::string_view folder = trim(*value);
      auto root = !folder.empty() && folder.front() == '/' ? outside_asset_folder(folder, data_dir)
                                                          : contained_folder(team_dir, folder);
      if (root) roots.push_back(std::move(*root));
    }
  }
  if (is_dir(team_dir / "workspace")) roots.push_back(team_dir / "workspace");
  roots.push_back(team_dir);
  return roots;
}

std::optional<stdfs::path> team_folder(const stdfs::path& data_dir, const std::string& id) {
  if (auto dir = layout::team_dir_if_exists(data_dir, id)) return dir;
  if (id == layout::reserved_team_id()) {
    stdfs::path dir = layout::teams_member_dir(data_dir, id);
    if (is_dir(dir)) return dir;
  }
  return std::nullopt;
}

// The project id as a folder of the data directory, and its named workspace.
std::vector<stdfs::path> project_roots(const stdfs::path& data_dir, const std::string& id) {
  std::vector<stdfs::path> roots;
  std::error_code ec;
  const stdfs::path base = stdfs::canonical(data_dir, ec);
  if (!ec) {
    const stdfs::path candidate = stdfs::canonical(base / id, ec);
    if (!ec && is_dir(candidate)) {
      auto rel = candidate.lexically_relative(base);
      if (!rel.empty() && *rel.begin() != "..") roots.push_back(candidate);
    }
  }
  const stdfs::path named = layout::named_workspace_dir(data_dir, id);
  if (is_dir(named)) roots.push_back(named);
  return roots;
}

std::vector<std::string> project_files(const stdfs::path& data_dir, const std::string& id,
                                       const std::optional<std::string>& subpath,
                                       const std::optional<std::string>& query) {
  // Only a relative path of plain names may name a project.
  if (!layout::is_contained_relative_path(id)) return {};
  const bool has_subpath = subpath && !trim(*subpath).empty();
  WalkBudget budget(kRequestWalkEntries, kRequestWalkTime);
  if (id.starts_with("agt_")) {
    if (!layout::is_plain_segment(id)) return {};
    const stdfs::path agent = layout::agent_dir(data_dir, id);
    auto files = layout::list_project_files({agent / "workspace"}, subpath, query, true, budget);
    if (!has_subpath && files.size() <= kAgentFolderHintLimit) {
      std::error_code ec;
      for (stdfs::directory_iterator it(agent, ec), end; !ec && it != end && budget.take(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code e;
        if (it->is_directory(e) && !layout::is_runtime_db_file(name) && layout::path_matches_query(query, name))
          files.push_back(name);
      }
    }
    return files;
  }
  if (layout::is_team_scope_id(id) || id == layout::reserved_team_id()) {
    if (auto dir = team_folder(data_dir, id))
      return layout::list_project_files(team_roots(data_dir, *dir), subpath, query, true, budget);
  }
  return layout::list_project_files(project_roots(data_dir, id), subpath, query, true, budget);
}

Response attachment_failure(std::string_view message) {
  return connect_unary_json_response(json{{"success", false}, {"error", message}});
}

std::optional<double> number_member(const json& request, const char* name) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(name);
  if (it == request.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

const json* array_member(const json& request, const char* name) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(name);
  return it != request.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

Response list_project_files(const json& request, const StatePtr& state_ptr) {
  const AppState& state = *state_ptr;
  const std::string id = project_id_of(request).value_or("");
  const auto subpath = first_string_field(request, {"subpath", "subPath"});
  const auto query = first_string_field(request, {"query", "q", "filter"});
  std::vector<std::string> files;
  try {
    files = project_files(state.data_dir, id, subpath, query);
  } catch (const Error&) {
    files.clear();  // an id that cannot name a folder lists nothing
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return connect_unary_json_response(json{{"files", files}, {"items", files}});
}

Response delete_attachment(const json& request, const StatePtr& state_ptr) {
  const AppState& state = *state_ptr;
  const std::string id = first_string_field(request, {"attachmentId", "attachment_id", "id"}).value_or("");
  if (!layout::is_attachment_id(id)) return attachment_failure("[INVALID_ARGUMENT] invalid attachment id");
  std::error_code ec;
  const stdfs::path store = stdfs::canonical(layout::attachments_dir(state.data_dir), ec);
  if (ec) return connect_unary_json_response(json{{"success", true}});  // no store, nothing to delete
  const stdfs::path path = store / id;
  auto remove_metadata = [&]() -> std::optional<std::string> {
    try {
      layout::remove_attachment_metadata(state.data_dir, id);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  if (!stdfs::exists(path, ec)) {
    if (auto failure = remove_metadata()) return attachment_failure(*failure);
    return connect_unary_json_response(json{{"success", true}});
  }
  const stdfs::path real = stdfs::canonical(path, ec);
  if (ec) return attachment_failure("[IO_ERROR] attachment path is not canonical");
  // A link inside the store must not let a delete reach a file elsewhere.
  if (real.parent_path() != store) return attachment_failure("[PERMISSION_DENIED] attachment escapes its store");
  if (!stdfs::remove(real, ec) || ec) {
    if (ec) return attachment_failure("[IO_ERROR] " + os_error_text(ec));
  }
  if (auto failure = remove_metadata()) return attachment_failure(*failure);
  return connect_unary_json_response(json{{"success", true}});
}

Response save_agent_memory(const json& request, const StatePtr& state_ptr) {
  const AppState& state = *state_ptr;
  if (!state.agent_memory) return connect_error_from_message("[UNAVAILABLE] agent memory is not running");
  const std::string agent_id = first_string_field(request, {"agentId", "agent_id"}).value_or("");
  const std::string tier = first_string_field(request, {"tier"}).value_or("episodic");
  const auto id = first_string_field(request, {"id"});
  const auto content = first_string_field(request, {"content"});
  const auto category = first_string_field(request, {"taskCategory", "task_category"});
  auto score = number_member(request, "contributionScore");
  if (!score) score = number_member(request, "contribution_score");
  const json* steps = array_member(request, "keySteps");
  if (!steps) steps = array_member(request, "key_steps");
  try {
    AgentMemory stored;
    if (!category && !score && !steps) {
      stored = state.agent_memory->save_memory(agent_id, tier, id, content.value_or(""));
    } else {
      AgentMemory m;
      m.id = id ? *id : prefixed_id("mem_");
      m.tier = tier;
      m.content = content.value_or("");
      m.task_category = category.value_or("");
      m.contribution_score = score.value_or(0.5);
      if (steps) {
        for (const auto& step : *steps) {
          try {
            m.key_steps.push_back(read_memory_step(step));
          } catch (const std::exception&) {
            break;  // the steps end at the first one that does not read
          }
        }
      }
      m.first_written_at_ms = unix_ms();
      m.last_recalled_at_ms = m.first_written_at_ms;
      stored = state.agent_memory->save_structured_memory(agent_id, m);
    }
    return connect_unary_json_response(json{{"item", agent_memory_to_value(stored)}});
  } catch (const std::exception& e) {
    return connect_error_from_message(e.what());
  }
}

}  // namespace vq::http::connect_methods
