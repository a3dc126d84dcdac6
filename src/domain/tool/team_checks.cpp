#include "domain/tool/team_checks.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/fs/layout.hpp"

namespace vq {

using njson = nlohmann::json;

std::optional<std::string> optional_trimmed_string(const njson& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string value(trim(it->get_ref<const std::string&>()));
  if (value.empty()) return std::nullopt;
  return value;
}

std::string require_team_scope_id(const njson& args) {
  auto id = optional_trimmed_string(args, "teamId");
  if (!id) throw Error("[INVALID_ARGUMENT] teamId is required");
  if (!layout::is_team_scope_id(*id)) throw Error("[INVALID_ARGUMENT] teamId must be a team scope id");
  return *id;
}

std::string require_team_id(const std::optional<std::string>& id) {
  if (!id) throw Error("[INVALID_ARGUMENT] teamId is required");
  return *id;
}

std::uint32_t read_page_limit(const njson& args) {
  std::uint64_t limit = 50;
  if (args.is_object()) {
    const auto it = args.find("limit");
    if (it != args.end() && it->is_number_unsigned()) limit = it->get<std::uint64_t>();
    else if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      limit = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (limit > 200) limit = 200;
  if (limit == 0) limit = 1;
  return static_cast<std::uint32_t>(limit);
}

AutomationTeam resolve_automation_team(const std::optional<AutomationScope>& scope, const njson& args) {
  if (!scope) throw Error("[UNAUTHENTICATED] automation tool requires a trusted session");
  // Unlike optional_trimmed_string, an empty string stays present (and is refused).
  std::optional<std::string> requested;
  if (args.is_object()) {
    const auto it = args.find("teamId");
    if (it != args.end() && it->is_string()) requested = std::string(trim(it->get_ref<const std::string&>()));
  }
  if (requested && !layout::is_team_scope_id(*requested))
    throw Error("[INVALID_ARGUMENT] teamId must be a team scope ID");
  if (scope->team_id) {
    if (!requested || *requested == *scope->team_id) return {scope->team_id};
    throw Error("[PERMISSION_DENIED] cross-team automation access is forbidden");
  }
  if (scope->assistant) return {requested};
  throw Error("[PERMISSION_DENIED] automation access requires a trusted team or Assistant context");
}

std::string normalize_file_scope(std::string_view raw) {
  // A scope names files of the workspace, and no file name holds NUL.
  if (raw.find('\0') != std::string_view::npos)
    throw Error("[INVALID_ARGUMENT] fileScope contains a NUL character");
  std::string_view v = trim(raw);
  while (v.starts_with("./")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v == "." || v == "*") return std::string(v);
  std::size_t start = 0;
  while (start <= v.size()) {
    const std::size_t end = std::min(v.find('/', start), v.size());
    if (v.substr(start, end - start) == "..")
      throw Error("[INVALID_ARGUMENT] fileScope contains path traversal: '" + std::string(raw) + "'");
    start = end + 1;
  }
  return std::string(v);
}

std::vector<std::string> normalize_file_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    try {
      out.push_back(normalize_file_scope(s));
    } catch (const Error&) {
      // an invalid scope takes no part in comparisons
    }
  }
  return out;
}

bool is_whole_workspace_scope(std::string_view scope) noexcept { return scope.empty() || scope == "." || scope == "*"; }

bool file_scopes_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  const auto na = normalize_file_scopes(a);
  const auto nb = normalize_file_scopes(b);
  if (na.empty() || nb.empty()) return false;
  for (const auto* list : {&na, &nb})
    for (const auto& s : *list)
      if (is_whole_workspace_scope(s)) return true;
  const auto under = [](const std::string& x, const std::string& y) {
    return x.size() > y.size() && x.starts_with(y) && x[y.size()] == '/';
  };
  for (const auto& x : na)
    for (const auto& y : nb)
      if (x == y || under(x, y) || under(y, x)) return true;
  return false;
}

void publish_project_changed(EventPublisher* bus, std::string_view action, const njson& project) {
  if (!bus) return;
  try {
    bus->publish(new_daemon_event("project_changed", njson{{"action", action}, {"project", project}}));
  } catch (const std::exception&) {
    // announcing is best effort
  }
}

void publish_team_event(EventPublisher* bus, std::string_view name, const std::optional<std::string>& team_id,
                        njson payload) {
  if (!bus) return;
  if (team_id && payload.is_object()) {
    payload["teamId"] = *team_id;
    payload["projectId"] = *team_id;
  }
  try {
    bus->publish(new_daemon_event(name, payload));
  } catch (const std::exception&) {
    // announcing is best effort
  }
  publish_project_changed(bus, name, payload);
}

}  // namespace vq
