#include "biz/usage_analytics/feedback.hpp"

#include "biz/feedback/feedback_list_file.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "common/json/read.hpp"
#include "domain/tool/analytics_tool_names.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/unicode.hpp"
#include "infra/analytics_store/analytics_store.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace vq::analytics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kListLimit = 200;
constexpr std::int64_t kContentMergeWindowMs = 3'600'000;
constexpr std::string_view kSep = "\x1f";

// A member that is a string, trimmed, and not empty.
std::optional<std::string> text_of(const json& o, std::initializer_list<const char*> names) {
  if (!o.is_object()) return std::nullopt;
  for (const char* name : names)
    if (auto it = o.find(name); it != o.end() && it->is_string()) {
      std::string t(trim(it->get<std::string>()));
      if (!t.empty()) return t;
    }
  return std::nullopt;
}

// The first member present among `names`, as it is.
const json* first_member(const json& o, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto it = o.find(name); it != o.end()) return &*it;
  return nullptr;
}

std::optional<std::int64_t> positive_integer(const json& o, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto it = o.find(name); it != o.end() && it->is_number_integer()) {
      const auto v = it->is_number_unsigned()
                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                         : it->get<std::int64_t>();
      if (v > 0) return v;
    }
  return std::nullopt;
}

std::int64_t entry_time(const json& e) {
  if (!e.is_object()) return 0;
  if (auto t = positive_integer(e, {"createdAtUnixMs", "created_at_unix_ms"})) return *t;
  if (auto t = positive_integer(e, {"resolvedAtUnixMs", "resolved_at_unix_ms"})) return *t;
  return 0;
}

std::string trimmed_member(const json& e, const char* name) {
  if (!e.is_object()) return {};
  auto it = e.find(name);
  return it != e.end() && it->is_string() ? std::string(trim(it->get<std::string>())) : std::string();
}

std::string canonical_tool(const json& e) { return canonical_analytics_tool_name(trimmed_member(e, "toolName")); }

std::string entry_key(const json& e) {
  return canonical_tool(e) + std::string(kSep) + trimmed_member(e, "title") + std::string(kSep) +
         std::to_string(entry_time(e));
}

// The problem text with case, product prefixes and everything but ASCII letters and digits gone.
std::string normalized_problem(const json& e) {
  std::string p = to_lower(trimmed_member(e, "problem"));
  for (std::string_view prefix :
       {"@velquine.core:", "@velquine.core/", "@velquine/core/", "@velquine/", "@velquine:", "@velquine."}) {
    for (auto at = p.find(prefix); at != std::string::npos; at = p.find(prefix, at)) p.erase(at, prefix.size());
  }
  std::string out;
  for (char c : p)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

std::string content_key(const json& e) {
  return canonical_tool(e) + std::string(kSep) + trimmed_member(e, "title") + std::string(kSep) + normalized_problem(e);
}

void merge_into(json& x, const json& n, bool by_content) {
  if (!x.is_object() || !n.is_object()) return;
  const bool x_resolved = is_feedback_resolved(x), n_resolved = is_feedback_resolved(n);
  for (const char* key : {"toolName", "title", "problem", "suggestion", "category"})
    if (!text_of(x, {key}) && n.contains(key)) x[key] = n.at(key);
  bool takes_over = false;
  if (by_content) {
    takes_over = !text_of(x, {"status"});
  } else {
    const std::int64_t xt = entry_time(x), nt = entry_time(n);
    takes_over = nt > xt || (x_resolved && !n_resolved && nt >= xt);
  }
  if (takes_over) {
    if (n.contains("status")) x["status"] = n.at("status");
    if (n.contains("createdAtUnixMs")) x["createdAtUnixMs"] = n.at("createdAtUnixMs");
    if (auto r = text_of(n, {"resolution"})) x["resolution"] = *r;
  }
  if (x_resolved != n_resolved) x["sameTitleHistory"] = true;
}

std::int64_t file_time_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Modification time and size of every proposal file: the cache is valid while these hold.
std::vector<std::array<std::int64_t, 3>> proposal_fingerprint(const std::vector<fs::path>& files) {
  std::vector<std::array<std::int64_t, 3>> out;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      out.push_back({0, 0, -1});
      continue;
    }
    out.push_back({st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::int64_t>(st.st_size)});
  }
  return out;
}

struct ProposalCache {
  fs::path dir;
  std::vector<fs::path> files;
  std::vector<std::array<std::int64_t, 3>> fingerprint;
  std::shared_ptr<const FeedbackEntries> entries;
};
// Never destroyed: the detached warm-up thread may still read it while the process exits.
struct Proposals {
  std::mutex mutex;
  std::optional<ProposalCache> cache;
};
Proposals& proposals() {
  static Proposals* p = new Proposals;
  return *p;
}

}  // namespace

std::vector<fs::path> list_proposal_files(const fs::path& d) {
  std::vector<fs::path> out{d / "core" / "capability_proposals.json"};
  std::error_code ec;
  fs::directory_iterator it(d / "agents", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path() / "memory" / "capability_proposals.json");
    out.push_back(it->path() / "workspace" / "memory" / "capability_proposals.json");
  }
  return out;
}

bool is_feedback_resolved(const json& e) {
  const std::string status = trimmed_member(e, "status");
  if (status == "resolved") return true;
  if (status == "proposed" || status == "submitted" || status == "failed") return false;
  return text_of(e, {"resolution"}).has_value();
}

json normalize_proposal(const json& p, std::int64_t file_time) {
  json e = json::object();
  if (!p.is_object()) return e;
  auto copy = [&](const char* to, std::initializer_list<const char*> from) {
    if (const json* v = first_member(p, from)) e[to] = *v;
  };
  copy("feedbackId", {"feedbackId", "proposal_id", "proposalId"});
  if (const json* tool = first_member(p, {"toolName", "capability_id", "capabilityId"}))
    e["toolName"] = tool->is_string() ? json(canonical_analytics_tool_name(tool->get<std::string>())) : *tool;
  copy("title", {"title"});
  copy("problem", {"problem"});
  copy("suggestion", {"suggestion", "proposed_contract"});
  copy("category", {"category"});
  copy("priority", {"priority"});
  if (!e.contains("priority")) e["priority"] = "medium";
  copy("status", {"status"});
  copy("createdAtUnixMs", {"createdAtUnixMs", "created_at_unix_ms"});
  if (!e.contains("createdAtUnixMs")) e["createdAtUnixMs"] = file_time;
  copy("resolvedAtUnixMs", {"resolvedAtUnixMs", "resolved_at_unix_ms"});
  copy("resolution", {"resolution"});
  return e;
}

void merge_feedback_entry(FeedbackEntries& list, json n, bool by_content) {
  if (auto id = text_of(n, {"feedbackId"})) {
    for (auto& x : list)
      if (text_of(x, {"feedbackId"}) == id) return merge_into(x, n, by_content);
  }
  const std::string key = entry_key(n);
  for (auto& x : list)
    if (entry_key(x) == key) return merge_into(x, n, by_content);
  if (by_content) {
    const std::string content = content_key(n);
    const std::int64_t t = entry_time(n);
    for (auto& x : list) {
      const std::int64_t xt = entry_time(x);
      const std::int64_t gap = xt > t ? xt - t : t - xt;
      if (gap <= kContentMergeWindowMs && content_key(x) == content) return merge_into(x, n, true);
    }
  }
  list.push_back(std::move(n));
}

std::shared_ptr<const FeedbackEntries> load_feedback_entries(const fs::path& d) {
  const std::vector<fs::path> files = list_proposal_files(d);
  const auto fingerprint = proposal_fingerprint(files);
  {
    std::lock_guard lock(proposals().mutex);
    const auto& cached = proposals().cache;
    if (cached && cached->dir == d && cached->files == files && cached->fingerprint == fingerprint)
      return cached->entries;
  }
  auto entries = std::make_shared<FeedbackEntries>();
  for (const auto& file : files) {
    std::error_code ec;
    // A list past its bound, a link or a FIFO is skipped as unreadable: the workspace's list is
    // the agent's to write.
    auto text = feedback::read_feedback_list_text(file, ec);
    if (!text) continue;
    const json doc = vq::json::parse_value_or_discarded(*text);
    if (!doc.is_array()) continue;
    const std::int64_t time = file_time_ms(file);
    std::vector<json> normalized;
    for (const auto& p : doc) normalized.push_back(normalize_proposal(p, time));
    // Entries without an id get "legacy-<position>", made unique among the ids of this file and
    // of the files before it: two files' first anonymous proposals are not one proposal.
    auto has_id = [](const std::vector<json>& in, const std::string& id) {
      return std::any_of(in.begin(), in.end(), [&](const json& e) {
        auto it = e.find("feedbackId");
        return it != e.end() && it->is_string() && it->get<std::string>() == id;
      });
    };
    for (std::size_t i = 0; i < normalized.size(); ++i) {
      if (normalized[i].contains("feedbackId")) continue;
      const std::string base = "legacy-" + std::to_string(i);
      auto taken = [&](const std::string& id) { return has_id(normalized, id) || has_id(*entries, id); };
      std::string id = base;
      for (int n = 1; taken(id); ++n) id = base + "-" + std::to_string(n);
      normalized[i]["feedbackId"] = id;
    }
    for (auto& e : normalized) merge_feedback_entry(*entries, std::move(e), false);
  }
  std::shared_ptr<const FeedbackEntries> shared = std::move(entries);
  std::lock_guard lock(proposals().mutex);
  proposals().cache = ProposalCache{d, files, fingerprint, shared};
  return shared;
}

std::optional<json> feedback_entry_from_tool_call(const AnalyticsToolCallRecord& r) {
  const auto colon = r.tool_name.rfind(':');
  const std::string_view segment =
      colon == std::string::npos ? std::string_view(r.tool_name) : std::string_view(r.tool_name).substr(colon + 1);
  if (segment != "feedback" && segment != "capability.propose") return std::nullopt;
  json args = vq::json::parse_value_or_discarded(r.evidence);
  if (!args.is_object()) args = json::object();
  const auto tool = text_of(args, {"toolName", "capability_id", "capabilityId"});
  return json{{"feedbackId", text_of(args, {"feedbackId", "proposal_id", "proposalId"}).value_or(r.id)},
              {"toolName", tool ? canonical_analytics_tool_name(*tool) : std::string()},
              {"title", text_of(args, {"title"}).value_or(r.tool_name)},
              {"problem", text_of(args, {"problem"}).value_or("")},
              {"suggestion", text_of(args, {"suggestion", "proposed_contract"}).value_or("")},
              {"category", text_of(args, {"category"}).value_or("tool_feedback")},
              {"status", text_of(args, {"status"}).value_or(r.success ? "submitted_to_velquine_official" : "failed")},
              {"createdAtUnixMs", r.timestamp_unix_ms},
              {"resolution", ""}};
}

FeedbackEntries build_feedback_list(const FeedbackEntries& proposals, const std::vector<AnalyticsCallRecord>& calls) {
  FeedbackEntries list = proposals;
  for (const auto& call : calls)
    for (const auto& tool : call.tools)
      if (auto entry = feedback_entry_from_tool_call(tool)) merge_feedback_entry(list, std::move(*entry), true);
  std::map<std::pair<std::string, std::string>, std::size_t> titles;
  auto title_key = [](const json& e) {
    return std::make_pair(trimmed_member(e, "toolName"), trimmed_member(e, "title"));
  };
  for (const auto& e : list)
    if (auto k = title_key(e); !k.second.empty()) ++titles[k];
  for (auto& e : list)
    if (e.is_object())
      if (auto k = title_key(e); !k.second.empty() && titles[k] > 1) e["sameTitleHistory"] = true;
  auto time_of = [](const json& e) -> std::int64_t {
    if (!e.is_object()) return 0;
    auto it = e.find("createdAtUnixMs");
    if (it == e.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return it->get<std::int64_t>();
  };
  std::stable_sort(list.begin(), list.end(), [&](const json& a, const json& b) { return time_of(a) > time_of(b); });
  if (list.size() > kListLimit) list.resize(kListLimit);
  return list;
}

FeedbackEntries collect_feedback_snapshot(const fs::path& data_dir) {
  // As many calls as the dashboard samples: the feedback it lists is what can be resolved.
  constexpr std::size_t kCallSample = 2000;
  std::vector<AnalyticsCallRecord> calls;
  if (auto store = analytics_store_handle()) {
    try {
      if (auto recent = store->cached_recent_activity(data_dir, AnalyticsQueryFilter{}, kCallSample, kCallSample))
        calls = std::move(recent->calls);
    } catch (const std::exception&) {
      // An unreadable store leaves the proposals alone to search.
    }
  }
  return build_feedback_list(*load_feedback_entries(data_dir), calls);
}

void drop_cached_proposals() {
  std::lock_guard lock(proposals().mutex);
  proposals().cache.reset();
}

void clear_feedback_caches() {
  drop_cached_proposals();
  if (auto dashboard = usage_dashboard_handle()) dashboard->invalidate_caches();
}

}  // namespace vq::analytics
