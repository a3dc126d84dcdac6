#include "infra/agent_store/agent_store.hpp"

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"
#include "domain/agent/capability_ref.hpp"
#include "common/json/node.hpp"
#include "domain/fs/layout.hpp"
#include "common/util/unicode.hpp"
#include "infra/agent_store/agent_tool_provider.hpp"
#include "common/util/digest.hpp"
#include "infra/agent_store/file_io.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

namespace vq::agent_store {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path default_agents_dir(const fs::path& data_dir) { return layout::agents_dir(data_dir); }

namespace {

std::atomic<std::uint64_t> g_file_reads{0};

std::string root_key(const SkillsRoot& root) { return root ? "1" + root->string() : std::string("0"); }

struct ProfileEntry {
  AgentFileStamp stamp;
  AgentProfile parsed;
  // (tool fingerprint, skills root) -> resolved profile
  std::unordered_map<std::string, AgentProfile> resolved;
};

struct ListingEntry {
  std::vector<std::pair<std::string, AgentFileStamp>> ids;
  std::vector<AgentProfile> profiles;
};

// The process-wide profile cache. Its mutex is held only to look up, insert or remove.
struct ProfileCache {
  std::mutex mutex;
  std::unordered_map<std::string, ProfileEntry> profiles;  // dir \0 id
  std::unordered_map<std::string, ListingEntry> listings;  // dir \0 fingerprint \0 root
};

ProfileCache& cache() {
  static ProfileCache* c = new ProfileCache();  // lives for the whole process
  return *c;
}

std::string profile_key(const fs::path& dir, std::string_view id) {
  std::string k = dir.string();
  k += '\0';
  k += id;
  return k;
}

std::string listing_prefix(const fs::path& dir) {
  std::string k = dir.string();
  k += '\0';
  return k;
}

std::string resolved_key(const std::string& fingerprint, const SkillsRoot& root) {
  return fingerprint + '\0' + root_key(root);
}


std::string short_tool_name(const std::string& id) {
  if (id.empty() || id.front() != '@') return id;
  auto pos = id.find_last_of("/:");
  return pos == std::string::npos ? id : id.substr(pos + 1);
}

std::vector<AgentCapabilityRef> tool_catalogue(const std::vector<ToolDefinition>& defs) {
  std::vector<AgentCapabilityRef> out;
  out.reserve(defs.size());
  for (const auto& d : defs) {
    AgentCapabilityRef r;
    r.id = d.name;
    r.kind = "tool";
    r.name = short_tool_name(d.name);
    r.name_zh = r.name;
    r.name_en = r.name;
    r.description = d.description;
    auto sid = scoped_id::parse_scoped_resource_id(d.name);
    r.source = sid ? "extension:" + sid->package : std::string("builtin");
    out.push_back(std::move(r));
  }
  return out;
}

AgentProfile resolve_profile(const AgentProfile& parsed, std::string_view agent_id, const std::vector<ToolDefinition>& defs,
                             const SkillsRoot& skills_root) {
  AgentProfile p = parsed;
  p.id = std::string(agent_id);
  if (!p.avatar || p.avatar->empty()) p.avatar = std::string(kDefaultAvatar);
  auto skills = build_skill_catalogue(skills_root);
  auto tools = tool_catalogue(defs);
  p.skill_refs = resolve_skill_ref(p.skills, skills);
  p.tool_refs = resolve_tool_ref(p.tools, tools);
  p.skills.clear();
  for (const auto& r : p.skill_refs) p.skills.push_back(r.id);
  p.tools.clear();
  for (const auto& r : p.tool_refs) p.tools.push_back(r.id);
  std::vector<std::string> role_models;
  for (const auto& m : p.role_models) {
    auto t = vq::trim(m);
    if (!t.empty()) role_models.emplace_back(t);
  }
  p.role_models = std::move(role_models);
  p.role_model_refs.clear();
  return p;
}

std::string pretty(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace); }

// Reads and parses `agent.json`, writing legacy ids back in their current form.
AgentProfile parse_agent_file(const fs::path& agent_dir, std::string_view agent_id) {
  const fs::path file = agent_dir / "agent.json";
  std::error_code ec;
  std::string text = read_whole_file(file, ec, kConfigReadBound);
  g_file_reads.fetch_add(1, std::memory_order_relaxed);
  const std::string id(agent_id);
  if (ec == std::errc::no_such_file_or_directory) fail("NOT_FOUND", "agent '" + id + "' not found");
  if (ec) fail("INTERNAL", "read agent '" + id + "': " + os_error_text(ec));
  const std::string invalid = "invalid agent '" + id + "' profile: ";
  json doc;
  try {
    doc = vq::json::parse_value(text);
  } catch (const std::exception& e) {
    fail("INVALID_ARGUMENT", invalid + e.what());
  }
  try {
    if (normalize_agent_capability_ids(doc)) {
      try {
        std::lock_guard lock(agent_write_lock(agent_dir));
        write_agent_json(file, pretty(doc));
      } catch (const std::exception&) {
        // The profile is still served; the next read finds the legacy ids and retries.
      }
      return read_agent_profile_value(doc);
    }
    // Read from the text so that errors carry their position.
    return parse_agent_profile_text(text);
  } catch (const Error& e) {
    fail("INVALID_ARGUMENT", invalid + e.what());
  }
}

}  // namespace

std::vector<AgentCapabilityRef> build_skill_catalogue(const SkillsRoot& skills_root) {
  auto packages = agent_store_services().installed_skills(skills_root);
  std::vector<AgentCapabilityRef> out;
  std::set<std::string> seen;
  for (const auto& pkg : packages) {
    for (const auto& skill : pkg.skills) {
      auto id = scoped_id::normalize_capability_id(pkg.extension_id, skill.id);
      if (!id.error.empty() || !seen.insert(id.id).second) continue;
      AgentCapabilityRef r;
      r.id = std::move(id.id);
      r.kind = "skill";
      r.name = skill.name;
      r.description = skill.description.value_or("");
      r.source = "extension:" + pkg.extension_id;
      out.push_back(std::move(r));
    }
  }
  return out;
}

namespace {

// `rkey` is resolved_key() of the tool definitions and the skills root.
AgentProfile read_profile_keyed(const fs::path& agents_dir, std::string_view agent_id,
                                const std::vector<ToolDefinition>& tool_definitions, const SkillsRoot& skills_root,
                                const std::string& rkey) {
  // The id is checked before any path is built from it.
  check_agent_dir_name(agent_id);
  const fs::path agent_dir = agents_dir / std::string(agent_id);
  const std::string key = profile_key(agents_dir, agent_id);
  auto stamp = agent_file_stamp(agent_dir);

  std::optional<AgentProfile> parsed;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (auto it = c.profiles.find(key); it != c.profiles.end() && it->second.stamp == stamp) {
      if (auto r = it->second.resolved.find(rkey); r != it->second.resolved.end()) return r->second;
      parsed = it->second.parsed;
    }
  }
  if (!parsed) {
    parsed = parse_agent_file(agent_dir, agent_id);
    auto fresh = agent_file_stamp(agent_dir);
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.profiles[key] = ProfileEntry{fresh, *parsed, {}};
  }
  AgentProfile resolved = resolve_profile(*parsed, agent_id, tool_definitions, skills_root);
  {
    auto fresh = agent_file_stamp(agent_dir);
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (auto it = c.profiles.find(key); it != c.profiles.end()) {
      it->second.stamp = fresh;
      it->second.resolved[rkey] = resolved;
    }
  }
  return resolved;
}

}  // namespace

std::string tool_definitions_fingerprint(const std::vector<ToolDefinition>& defs) {
  std::string text;
  try {
    text = serialize_tool_definitions_json(defs);
  } catch (const std::exception&) {
    text.clear();
  }
  return sha256_hex(text);
}

AgentProfile read_agent_profile(const fs::path& agents_dir, std::string_view agent_id,
                                const std::vector<ToolDefinition>& tool_definitions, const SkillsRoot& skills_root) {
  return read_agent_profile(agents_dir, agent_id, tool_definitions, skills_root,
                            tool_definitions_fingerprint(tool_definitions));
}

AgentProfile read_agent_profile(const fs::path& agents_dir, std::string_view agent_id,
                                const std::vector<ToolDefinition>& tool_definitions, const SkillsRoot& skills_root,
                                const std::string& fingerprint) {
  return read_profile_keyed(agents_dir, agent_id, tool_definitions, skills_root, resolved_key(fingerprint, skills_root));
}

std::vector<ToolDefinition> registered_tool_definitions(const fs::path& agents_dir, std::string_view agent_id,
                                                        const SkillsRoot& skills_root) {
  fs::path workspace;
  std::error_code ec;
  if (is_valid_agent_id(agent_id)) workspace = agents_dir / std::string(agent_id) / "workspace";
  if (workspace.empty() || !fs::is_directory(workspace, ec)) workspace = fs::temp_directory_path(ec);
  auto core = agent_store_services().core_tools(workspace);
  AgentStoreToolProvider provider(core ? core : std::make_shared<EmptyToolProvider>(),
                                  AgentToolProviderOptions{agents_dir, skills_root, {}});
  return provider.definitions();
}

bool agent_exists(const fs::path& agents_dir, std::string_view agent_id) {
  if (!is_valid_agent_id(agent_id)) return false;
  std::error_code ec;
  return fs::is_regular_file(agents_dir / std::string(agent_id) / "agent.json", ec);
}

AgentProfile load_agent_profile(const fs::path& agents_dir, std::string_view agent_id, const SkillsRoot& skills_root) {
  check_agent_dir_name(agent_id);
  return read_agent_profile(agents_dir, agent_id, registered_tool_definitions(agents_dir, agent_id, skills_root),
                            skills_root);
}

std::vector<AgentProfile> list_agent_profiles(const fs::path& agents_dir, const std::vector<ToolDefinition>& tool_definitions,
                                              const SkillsRoot& skills_root) {
  std::vector<std::pair<std::string, AgentFileStamp>> candidates;
  std::error_code ec;
  fs::directory_iterator it(agents_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    fail("INTERNAL", "read agents directory: " + os_error_text(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) fail("INTERNAL", "read agent entry: " + os_error_text(ec));
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    std::string name = it->path().filename().string();
    if (!is_valid_agent_id(name)) continue;
    // The stamp's first mark says whether agent.json is there.
    AgentFileStamp stamp = agent_file_stamp(it->path());
    if (!stamp.files[0]) continue;
    candidates.emplace_back(std::move(name), stamp);
  }
  if (ec) fail("INTERNAL", "read agent entry: " + os_error_text(ec));
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::string rkey = resolved_key(tool_definitions_fingerprint(tool_definitions), skills_root);
  const std::string lkey = listing_prefix(agents_dir) + rkey;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (auto hit = c.listings.find(lkey); hit != c.listings.end() && hit->second.ids == candidates)
      return hit->second.profiles;
  }
  std::vector<AgentProfile> profiles;
  profiles.reserve(candidates.size());
  for (const auto& [name, stamp] : candidates)
    profiles.push_back(read_profile_keyed(agents_dir, name, tool_definitions, skills_root, rkey));
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.listings[lkey] = ListingEntry{candidates, profiles};
  }
  return profiles;
}

void invalidate_agent(const fs::path& agents_dir, std::string_view agent_id) {
  auto& c = cache();
  const std::string prefix = listing_prefix(agents_dir);
  std::lock_guard lock(c.mutex);
  c.profiles.erase(profile_key(agents_dir, agent_id));
  std::erase_if(c.listings, [&](const auto& kv) { return kv.first.compare(0, prefix.size(), prefix) == 0; });
}

AgentCacheStats agent_cache_stats() { return AgentCacheStats{g_file_reads.load()}; }

namespace {

bool is_cjk_name(std::string_view name) {
  auto t = vq::trim(name);
  std::size_t count = 0;
  for (std::size_t p = 0; p < t.size();) {
    auto step = decode_utf8_at(t, p);
    p += step.length;
    if (!step.valid || step.scalar < 0x4E00 || step.scalar > 0x9FFF) return false;
    ++count;
  }
  return count >= 2 && count <= 4;
}

bool tool_is_registered(const std::string& id, const std::vector<ToolDefinition>& defs) {
  auto has = [&](const std::string& name) {
    return std::any_of(defs.begin(), defs.end(), [&](const auto& d) { return d.name == name; });
  };
  if (has(id)) return true;
  auto other = other_core_id_form(id);
  return other && has(*other);
}

}  // namespace

AgentProfile save_agent_profile(const fs::path& agents_dir, const AgentProfile& profile,
                                const std::vector<ToolDefinition>& tool_definitions, const SkillsRoot& skills_root) {
  const std::string& id = profile.id;
  check_agent_dir_name(id);
  if (profile.name && !is_cjk_name(*profile.name)) fail("INVALID_ARGUMENT", "智能体名字必须为 2-4 字的纯中文");
  auto skills = build_skill_catalogue(skills_root);
  for (const auto& s : profile.skills) {
    if (std::none_of(skills.begin(), skills.end(), [&](const auto& e) { return e.id == s; }))
      fail("INVALID_ARGUMENT", "unknown skills ID: " + s);
  }
  for (const auto& t : profile.tools)
    if (!tool_is_registered(t, tool_definitions)) fail("INVALID_ARGUMENT", "unknown tools ID: " + t);
  const std::string likeness(vq::trim(profile.likeness));
  if (likeness.empty()) fail("INVALID_ARGUMENT", "likeness is required");

  const fs::path agent_dir = agents_dir / id;
  const fs::path file = agent_dir / "agent.json";
  // One save of an agent at a time; a concurrent reader sees the old or the new file.
  std::lock_guard write_lock(agent_write_lock(agent_dir));
  std::error_code ec;
  fs::create_directories(agent_dir / "workspace", ec);
  if (ec) throw Error(os_error_text(ec));
  if (!fs::exists(file, ec)) {
    json first = {{"avatar", kDefaultAvatar}, {"id", id}, {"likeness", likeness}};
    write_agent_json(file, pretty(first));
  }
  (void)load_agent_profile(agents_dir, id, skills_root);

  AgentProfile stored = profile;
  stored.skill_refs.clear();
  stored.tool_refs.clear();
  stored.role_model_refs.clear();
  json doc = agent_profile_to_value(stored);
  doc.erase("skillRefs");
  doc.erase("toolRefs");
  doc.erase("roleModelRefs");
  {
    std::string old = read_whole_file(file, ec, kConfigReadBound);
    if (!ec) {
      try {
        json prev = vq::json::parse_value(old);
        if (prev.is_object())
          if (auto mk = prev.find("memoryKey"); mk != prev.end()) doc["memoryKey"] = *mk;
      } catch (const std::exception&) {
      }
    }
  }
  write_agent_json(file, pretty(doc));
  fs::remove(agent_dir / "skills.json", ec);
  fs::remove(agent_dir / "tools.json", ec);
  invalidate_agent(agents_dir, id);
  return read_agent_profile(agents_dir, id, tool_definitions, skills_root);
}

}  // namespace vq::agent_store
