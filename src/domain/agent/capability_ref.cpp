#include "domain/agent/capability_ref.hpp"

#include "common/util/unicode.hpp"
#include "common/util/unique_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace vq {
namespace scoped_id {

namespace {

bool is_space_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

bool has_space_or_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_space_or_control(static_cast<unsigned char>(c)); });
}

// A segment of a package name: what a resource name allows.
bool is_segment(std::string_view s) { return is_valid_resource_name(s); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_resource_name(std::string_view s) noexcept {
  if (s.empty() || s.size() > 128) return false;
  if (s.find('/') != s.npos || s.find('\\') != s.npos || s.find("..") != s.npos) return false;
  if (has_space_or_control(s)) return false;
  if (!ascii_alnum(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_valid_package_name(std::string_view s) noexcept {
  if (s.size() > 128 || s.find("..") != s.npos || s.find('\\') != s.npos) return false;
  if (has_space_or_control(s)) return false;
  if (s.empty() || s.front() != '@') return false;
  std::string_view rest = s.substr(1);
  if (auto slash = rest.find('/'); slash != rest.npos) {
    std::string_view org = rest.substr(0, slash), name = rest.substr(slash + 1);
    if (org.empty() || name.empty() || name.find('/') != name.npos) return false;
    return is_segment(org) && is_segment(name);
  }
  return is_segment(rest) && rest.find('.') != rest.npos;
}

std::optional<ScopedResourceId> parse_scoped_resource_id(std::string_view id) {
  std::string_view t = vq::trim(id);
  if (t.empty() || t.front() != '@') return std::nullopt;
  if (auto colon = t.find(':'); colon != t.npos) {
    auto pkg = t.substr(0, colon), res = t.substr(colon + 1);
    if (is_valid_package_name(pkg) && is_valid_resource_name(res))
      return ScopedResourceId{std::string(pkg), std::string(res)};
  }
  auto first = t.find('/');
  if (first == t.npos) return std::nullopt;
  auto second = t.find('/', first + 1);
  if (second == t.npos || t.find('/', second + 1) != t.npos) return std::nullopt;
  auto pkg = t.substr(0, second), res = t.substr(second + 1);
  if (is_valid_package_name(pkg) && is_valid_resource_name(res))
    return ScopedResourceId{std::string(pkg), std::string(res)};
  return std::nullopt;
}

std::string canonical_package_id(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.front() == '@') {
    if (auto slash = out.find('/'); slash != out.npos) out[slash] = '.';
  }
  return out;
}

CapabilityIdResult normalize_capability_id(std::string_view plugin_id, std::string_view reference) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  const std::string pid(plugin_id);
  if (!is_valid_package_name(plugin_id)) return {{}, "plugin id '" + pid + "' must match @org/name or @org.name"};
  const std::string c = lower(canonical_package_id(plugin_id));
  if (c == "@file.host" || c == "@shell.host" || c == "@capability.host")
    return {{}, "Plugin ID '" + pid + "' uses reserved host prefix"};
  const std::string r(vq::trim(reference));
  if (r.empty()) return {{}, "Capability suffix must not be empty after normalization"};
  std::string suffix;
  const std::string mismatch = "Capability ID '" + r + "' does not match plugin ID '" + pid + "'";
  if (r.front() == '@') {
    auto sid = parse_scoped_resource_id(r);
    if (!sid || lower(canonical_package_id(sid->package)) != c) return {{}, mismatch};
    suffix = sid->resource;
  } else {
    if (r.find('/') != r.npos || r.find(':') != r.npos) return {{}, mismatch};
    suffix = r;
  }
  suffix = lower(suffix);
  for (char& ch : suffix)
    if (ch == '-') ch = '_';
  if (!is_valid_resource_name(suffix)) return {{}, "Invalid resource name '" + suffix + "' in plugin '" + pid + "'"};
  if (c != "@velquine.core") {
    for (std::string_view reserved : {"file.", "shell.", "capability.", "http.", "agent.profile."})
      if (suffix.rfind(reserved, 0) == 0)
        return {{}, "Capability '" + r + "' cannot use reserved @velquine/core host prefixes"};
  }
  return {c + ":" + suffix, {}};
}

}  // namespace scoped_id

using scoped_id::parse_scoped_resource_id;

std::vector<AgentCapabilityRef> resolve_skill_ref(std::span<const std::string> requested,
                                                  std::span<const AgentCapabilityRef> catalogue) {
  std::vector<AgentCapabilityRef> out;
  for (const auto& id : requested) {
    auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& e) { return e.id == id; });
    if (it != catalogue.end()) out.push_back(*it);
  }
  return out;
}

std::vector<AgentCapabilityRef> resolve_tool_ref(std::span<const std::string> requested,
                                                 std::span<const AgentCapabilityRef> catalogue) {
  std::vector<AgentCapabilityRef> out;
  // Alternative forms of every parseable entry, computed once per call.
  std::vector<std::array<std::string, 4>> forms(catalogue.size());
  std::vector<bool> parsed(catalogue.size(), false);
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    auto sid = parse_scoped_resource_id(catalogue[i].id);
    if (!sid) continue;
    parsed[i] = true;
    const auto& p = sid->package;
    const auto& r = sid->resource;
    std::string slashed = p;
    if (auto dot = slashed.find('.'); dot != slashed.npos) slashed[dot] = '/';
    forms[i] = {p + "." + r, p + ":" + r, p + "/" + r, slashed + "/" + r};
  }
  for (const auto& id : requested) {
    auto exact = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& e) { return e.id == id; });
    if (exact != catalogue.end()) {
      out.push_back(*exact);
      continue;
    }
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
      if (!parsed[i]) continue;
      if (std::find(forms[i].begin(), forms[i].end(), id) == forms[i].end()) continue;
      // The key is the entry's id; the first entry holding that id is the one copied.
      const auto& key = catalogue[i].id;
      auto first = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& e) { return e.id == key; });
      out.push_back(*first);
      break;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kCore = "@velquine.core:";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The prefix rules shared by `tools` and `skills`; nullopt when the id stays as it is.
std::optional<std::string> rewrite_prefix(std::string_view id) {
  if (starts_with(id, "@velquine.core:@")) return std::string(id.substr(kCore.size()));
  for (std::string_view prefix : {std::string_view("@velquine/core/"), std::string_view("@velquine.core/"),
                                  std::string_view("@velquine/")}) {
    if (starts_with(id, prefix)) return std::string(kCore) + std::string(id.substr(prefix.size()));
  }
  return std::nullopt;
}

bool is_legacy_task_id(std::string_view id) {
  return id == "@velquine/core/read_task" || id == "@velquine/core/write_task" || id == "read_task" ||
         id == "write_task" || id == "@velquine.core:task.write";
}

bool rebuild_list(nlohmann::json& doc, const char* key, bool expand_task_ids) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return false;
  UniqueList<nlohmann::json> rebuilt;
  bool changed = false;
  auto take = [&](nlohmann::json v) { rebuilt.add(std::move(v)); };
  for (const auto& e : *it) {
    if (!e.is_string()) {
      take(e);
      continue;
    }
    const auto& s = e.get_ref<const std::string&>();
    if (expand_task_ids && is_legacy_task_id(s)) {
      take("@velquine.core:goal.read");
      take("@velquine.core:goal.update");
      changed = true;
    } else if (auto r = rewrite_prefix(s)) {
      take(std::move(*r));
      changed = true;
    } else {
      take(e);
    }
  }
  if (changed) *it = rebuilt.take();
  return changed;
}

bool rewrite_ref_ids(nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return false;
  bool changed = false;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    const auto& s = id->get_ref<const std::string&>();
    if (starts_with(s, "@velquine/core/")) {
      *id = std::string(kCore) + s.substr(15);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::optional<std::string> other_core_id_form(std::string_view id) {
  constexpr std::string_view kSlash = "@velquine/core/";
  if (starts_with(id, kSlash)) return std::string(kCore) + std::string(id.substr(kSlash.size()));
  if (starts_with(id, kCore)) return std::string(kSlash) + std::string(id.substr(kCore.size()));
  return std::nullopt;
}

bool normalize_agent_capability_ids(nlohmann::json& document) {
  if (!document.is_object()) return false;
  bool changed = rebuild_list(document, "tools", true);
  changed = rebuild_list(document, "skills", false) || changed;
  changed = rewrite_ref_ids(document, "toolRefs") || changed;
  changed = rewrite_ref_ids(document, "skillRefs") || changed;
  return changed;
}

}  // namespace vq
