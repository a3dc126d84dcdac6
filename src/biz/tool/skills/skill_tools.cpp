#include "biz/tool/skills/skill_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "biz/tool/files/sandbox_paths.hpp"
#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/json/strict.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_ids.hpp"

namespace vq::tool::skills {

using nlohmann::json;

struct LoadArgs {
  std::string skillId;
  std::optional<std::string> section;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> column;
  std::optional<std::uint64_t> maxLines;
};

struct SearchArgs {
  std::optional<std::string> query;
  std::optional<std::string> packageId;
  std::optional<std::uint64_t> limit;
};

}  // namespace vq::tool::skills

namespace vq::json {
template <>
struct Record<tool::skills::LoadArgs> {
  using T = tool::skills::LoadArgs;
  static constexpr std::string_view name = "LoadArgs";
  static constexpr auto fields =
      std::tuple{req("skillId", &T::skillId).alias("skill_id"), opt("section", &T::section), opt("offset", &T::offset),
                 opt("column", &T::column), opt("maxLines", &T::maxLines).alias("max_lines")};
};
template <>
struct Record<tool::skills::SearchArgs> {
  using T = tool::skills::SearchArgs;
  static constexpr std::string_view name = "SearchArgs";
  static constexpr auto fields = std::tuple{opt("query", &T::query), opt("packageId", &T::packageId).alias("package_id"),
                                            opt("limit", &T::limit)};
};
}  // namespace vq::json

namespace vq::tool::skills {

namespace {

constexpr std::string_view kSearchToolId = "@velquine.core:skill.search";
constexpr std::string_view kLoadToolId = "@velquine.core:skill.load";
constexpr std::size_t kWindowBytes = 2048;
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

constexpr std::string_view kReadGuidance =
    "正文原样返回；技能内若有失效的绝对路径，以本次解析的 rootPath 为准，将技能内资源相对路径拼接到 rootPath，通过 "
    "@velquine.core:file.hash_read 读取，遵守现有路径权限。配套文件清单只扫描技能根目录及 scripts/references，最多 200 "
    "项、1000 个目录项；需要其他文件时用 file.list 查看技能根内指定目录，不要递归搜索用户目录。若 nextOffset "
    "非空，继续调用 skill.read，传相同 id、section、maxLines，以及 offset=nextOffset、column=nextColumn；行号与 UTF-8 "
    "字节列从 1 开始。";

ToolOutput success(json value) { return ToolOutput{std::nullopt, std::move(value), true}; }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ASCII letters lower-cased; spaces, "-", "_" and U+3000 removed.
std::string compact_form(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kIdeographicSpace.size()) == kIdeographicSpace) {
      i += kIdeographicSpace.size();
      continue;
    }
    const char c = text[i++];
    if (c == ' ' || c == '-' || c == '_') continue;
    out += ascii_lower(c);
  }
  return out;
}

std::string lower_form(std::string_view text) { return to_lower(text); }

std::string load_key(std::string_view q) {
  q = trim(q);
  if (const auto colon = q.find(':'); colon != std::string_view::npos) {
    q = q.substr(colon + 1);
  } else if (starts_with(q, "@")) {
    q.remove_prefix(1);
    if (const auto slash = q.rfind('/'); slash != std::string_view::npos) q = q.substr(slash + 1);
  }
  std::string out = lower_form(trim(q));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string preview_lines(const std::vector<const SkillIndexEntry*>& entries) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < entries.size() && i < 5; ++i) lines.push_back(skill_preview_line(*entries[i]));
  return join(lines, "\n");
}

template <class T>
std::optional<T> read_args(const json& args, std::string_view tool_id, std::string& failure) {
  try {
    return vq::json::from_value<T>(args);
  } catch (const std::exception& e) {
    failure = "invalid arguments for " + std::string(tool_id) + ": " + e.what();
    return std::nullopt;
  }
}

// ---- search ----

std::optional<int> search_match_rank(const SkillIndexEntry& e, std::string_view q) {
  if (q.empty()) return 3;
  const std::string lq = lower_form(q);
  const std::string cq = compact_form(q);
  if (ascii_iequals(e.id, q) || lower_form(e.name) == lq ||
      (!cq.empty() && (compact_form(e.slug) == cq || compact_form(e.name) == cq)))
    return 0;
  if (contains(lower_form(e.id), lq) || contains(lower_form(e.name), lq) || contains(lower_form(e.slug), lq) ||
      (!cq.empty() && (contains(compact_form(e.id), cq) || contains(compact_form(e.slug), cq))))
    return 1;
  const std::string hay = lower_form(e.id + " " + e.slug + " " + e.name + " " + e.declaredName + " " + e.description +
                                     " " + e.packageName + " " + e.packageDescription);
  if (contains(hay, lq)) return 2;
  std::string_view rest = lq;
  while (!rest.empty()) {
    rest = trim_start(rest);
    std::size_t end = 0;
    while (end < rest.size()) {
      const auto step = decode_utf8_at(rest, end);
      if (is_white_space(step.scalar)) break;
      end += step.length;
    }
    const std::string_view word = rest.substr(0, end);
    if (char_count(word) >= 2 && contains(hay, word)) return 2;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// ---- load: resolution ----

struct Resolution {
  const SkillIndexEntry* entry = nullptr;
  std::vector<std::string> candidates;
};

std::vector<std::string> closest_skill_candidates(const std::vector<SkillIndexEntry>& index, std::string_view c) {
  std::vector<std::pair<std::size_t, const SkillIndexEntry*>> scored;
  for (const SkillIndexEntry& e : index) {
    const std::string cid = compact_form(e.id);
    const std::string cslug = compact_form(e.slug);
    std::size_t score = shared_prefix_chars(cid, c) + shared_prefix_chars(cslug, c);
    if (!c.empty() && (contains(cid, c) || contains(cslug, c))) score += 8;
    scored.emplace_back(score, &e);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->id < b.second->id;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < 3; ++i) out.push_back(scored[i].second->id);
  return out;
}

Resolution resolve_skill(const std::vector<SkillIndexEntry>& index, std::string_view q) {
  for (const SkillIndexEntry& e : index)
    if (ascii_iequals(e.id, q)) return {&e, {}};
  const std::string c = compact_form(q);
  const auto not_found = [&] { return Resolution{nullptr, closest_skill_candidates(index, c)}; };
  if (const auto colon = q.find(':'); colon != std::string_view::npos && ascii_iequals(q.substr(0, colon), "@local.skills"))
    return not_found();
  const std::string k = load_key(q);
  if (!k.empty()) {
    std::vector<const SkillIndexEntry*> matches;
    for (const SkillIndexEntry& e : index)
      if (load_key(e.slug) == k || load_key(e.id) == k || load_key(e.declaredName) == k) matches.push_back(&e);
    if (matches.size() == 1) return {matches.front(), {}};
    if (matches.size() > 1) {
      std::vector<const SkillIndexEntry*> local;
      for (const auto* e : matches)
        if (ascii_iequals(e->packageId, kLocalSkillsPackageId)) local.push_back(e);
      if (!local.empty()) matches = std::move(local);
      if (matches.size() == 1) return {matches.front(), {}};
      std::vector<const SkillIndexEntry*> non_core;
      for (const auto* e : matches)
        if (!starts_with(e->id, "@velquine.core:")) non_core.push_back(e);
      if (!non_core.empty() && non_core.size() < matches.size()) matches = std::move(non_core);
      if (matches.size() == 1) return {matches.front(), {}};
      Resolution ambiguous;
      for (std::size_t i = 0; i < matches.size() && i < 3; ++i) ambiguous.candidates.push_back(matches[i]->id);
      return ambiguous;
    }
  }
  const std::string l = lower_form(q);
  std::vector<const SkillIndexEntry*> strong;
  std::vector<const SkillIndexEntry*> weak;
  for (const SkillIndexEntry& e : index) {
    const std::string cid = compact_form(e.id);
    const std::string cslug = compact_form(e.slug);
    const std::string lname = lower_form(e.name);
    if ((!c.empty() && (c == cid || c == cslug || c == compact_form(e.name))) || l == lname) {
      strong.push_back(&e);
    } else if ((!c.empty() && (contains(cid, c) || contains(cslug, c))) || (!l.empty() && contains(lname, l))) {
      weak.push_back(&e);
    }
  }
  if (strong.size() == 1) return {strong.front(), {}};
  if (strong.empty() && weak.size() == 1) return {weak.front(), {}};
  return not_found();
}

// ---- load: section and window ----

struct Line {
  std::size_t start;
  std::string_view text;  // with its terminator
};

std::vector<Line> lines_with_terminators(std::string_view body) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto nl = body.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    lines.push_back({start, body.substr(start, end - start)});
    start = end;
  }
  return lines;
}

// The heading level of a line (1..6 leading "#" with more text after them), else 0.
int heading_level(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  if (n < 1 || n > 6 || n == line.size()) return 0;
  return static_cast<int>(n);
}

std::string heading_title(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return std::string(trim(line.substr(n)));
}

struct SectionPick {
  std::string_view text;
  bool matched = false;
  std::vector<std::string> available;
};

SectionPick pick_section(std::string_view body, std::string_view requested) {
  const std::string target = compact_form(requested);
  const auto lines = lines_with_terminators(body);
  std::optional<std::size_t> begin;
  int level = 0;
  std::size_t end = body.size();
  for (const Line& line : lines) {
    const int lv = heading_level(line.text);
    if (lv == 0) continue;
    if (!begin) {
      if (!target.empty() && contains(compact_form(heading_title(line.text)), target)) {
        begin = line.start;
        level = lv;
      }
    } else if (lv <= level) {
      end = line.start;
      break;
    }
  }
  if (begin) return {body.substr(*begin, end - *begin), true, {}};
  SectionPick pick{body, false, {}};
  bool fenced = false;
  for (const Line& line : lines) {
    const std::string_view bare = trim_start(line.text);
    if (starts_with(bare, "```") || starts_with(bare, "~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    const std::string_view no_nl = line.text.substr(0, line.text.find('\n'));
    if (heading_level(no_nl) == 0) continue;
    std::string title = heading_title(no_nl);
    if (!title.empty()) pick.available.push_back(std::move(title));
  }
  return pick;
}

struct Window {
  std::string content;
  std::size_t totalLines = 0;
  std::size_t firstLine = 1;
  std::optional<std::size_t> startLine;
  std::optional<std::size_t> endLine;
  bool truncated = false;
  std::size_t nextOffset = 0;
  std::size_t nextColumn = 0;
};

std::size_t char_boundary_at_or_after(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

std::size_t char_boundary_at_or_before(std::string_view s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

Window read_window(std::string_view text, std::uint64_t offset, std::uint64_t column, std::uint64_t max_lines) {
  const auto lines = lines_with_terminators(text);
  Window w;
  w.totalLines = lines.size();
  w.firstLine = static_cast<std::size_t>(std::min<std::uint64_t>(offset, w.totalLines + 1));
  std::size_t read = 0;
  for (std::size_t number = w.firstLine; number <= w.totalLines; ++number) {
    if (read >= max_lines) {
      w.truncated = true;
      w.nextOffset = number;
      w.nextColumn = 1;
      break;
    }
    const std::string_view line = lines[number - 1].text;
    std::size_t from = 0;
    if (number == w.firstLine)
      from = char_boundary_at_or_after(line, static_cast<std::size_t>(std::min<std::uint64_t>(column - 1, line.size())));
    const std::string_view piece = line.substr(from);
    const std::size_t room = w.content.size() >= kWindowBytes ? 0 : kWindowBytes - w.content.size();
    if (piece.size() > room) {
      const std::size_t cut = char_boundary_at_or_before(piece, room);
      w.content += piece.substr(0, cut);
      if (cut > 0) {
        if (!w.startLine) w.startLine = number;
        w.endLine = number;
      }
      w.truncated = true;
      w.nextOffset = number;
      w.nextColumn = from + cut + 1;
      break;
    }
    w.content += piece;
    if (!w.startLine) w.startLine = number;
    w.endLine = number;
    ++read;
  }
  return w;
}

// ---- load: companion files ----

constexpr std::size_t kCompanionEntryLimit = 1000;
constexpr std::size_t kCompanionFileLimit = 200;
constexpr int kCompanionDepth = 4;

// Files are named by the path the walk reached them by (a skill may link "scripts" to a shared
// folder and its SKILL.md names "scripts/run.sh"); the canonical path only keeps the walk inside
// the root.
struct CompanionWalk {
  fs::path root;  // canonical
  std::size_t visited = 0;
  std::vector<std::string> listed;
  bool done() const { return visited >= kCompanionEntryLimit || listed.size() >= kCompanionFileLimit; }

  void consider_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return;
    const fs::path canonical = fs::canonical(p, ec);
    if (ec || !files::path_is_under(canonical, root)) return;
    // Readable, and still a file: opened without waiting on whatever may have replaced it.
    const int probe = open_regular_file(canonical, O_RDONLY, ec);
    if (probe < 0) return;
    ::close(probe);
    std::string rel = p.lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    listed.push_back(std::move(rel));
  }

  // The folder's entries; subfolders are walked while `depth` allows.
  void walk(const fs::path& folder, int depth, bool files_only) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec || !files::path_is_under(canonical, root)) return;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !done(); it.increment(ec)) {
      ++visited;
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& entry : entries) {
      if (listed.size() >= kCompanionFileLimit) return;
      std::error_code type_ec;
      if (entry.is_directory(type_ec)) {
        if (!files_only && depth < kCompanionDepth && !done()) walk(entry.path(), depth + 1, false);
      } else if (!(files_only && entry.path().filename() == "SKILL.md")) {
        consider_file(entry.path());
      }
    }
  }
};

std::vector<std::string> collect_companion_files(const fs::path& root_path) {
  std::error_code ec;
  CompanionWalk walk;
  walk.root = fs::canonical(root_path, ec);
  if (ec) return {};
  walk.walk(walk.root, 0, true);
  if (!walk.done()) walk.walk(walk.root / "scripts", 0, false);
  if (!walk.done()) walk.walk(walk.root / "references", 0, false);
  std::sort(walk.listed.begin(), walk.listed.end());
  walk.listed.erase(std::unique(walk.listed.begin(), walk.listed.end()), walk.listed.end());
  return walk.listed;
}

bool uses_cli_placeholders(std::string_view slug) {
  const std::string s = ascii_lower(slug);
  return s == "morvi" || starts_with(s, "vu_") || starts_with(s, "vu-");
}

json optional_number(const std::optional<std::size_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

ToolOutput skill_search(const std::vector<SkillIndexEntry>& index, const json& args) {
  std::string failure;
  auto parsed = read_args<SearchArgs>(args, kSearchToolId, failure);
  if (!parsed) return tool_output_error(failure, json());
  const std::string q(parsed->query ? trim(*parsed->query) : std::string_view());
  std::vector<std::pair<int, const SkillIndexEntry*>> matches;
  for (const SkillIndexEntry& e : index) {
    if (!package_filter_matches(e, parsed->packageId)) continue;
    if (auto rank = search_match_rank(e, q)) matches.emplace_back(*rank, &e);
  }
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->id < b.second->id;
  });
  const std::size_t limit =
      parsed->limit ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*parsed->limit, 1, 50)) : 15;
  std::vector<const SkillIndexEntry*> kept;
  json skills = json::array();
  for (std::size_t i = 0; i < matches.size() && i < limit; ++i) {
    kept.push_back(matches[i].second);
    skills.push_back(skill_summary_json(*matches[i].second));
  }
  return success(json{{"skills", std::move(skills)},
                      {"totalMatched", matches.size()},
                      {"preview", fill("技能检索（共 {} 项；只预览前 5 项，按 ID 或关键词进一步读取）：\n{}",
                                       {std::to_string(matches.size()), preview_lines(kept)})}});
}

ToolOutput skill_load(const std::vector<SkillIndexEntry>& index, const json& args) {
  std::string failure;
  auto parsed = read_args<LoadArgs>(args, kLoadToolId, failure);
  if (!parsed) return tool_output_error(failure, json());
  const std::uint64_t offset = std::max<std::uint64_t>(parsed->offset.value_or(1), 1);
  const std::uint64_t column = std::max<std::uint64_t>(parsed->column.value_or(1), 1);
  const std::uint64_t max_lines = std::clamp<std::uint64_t>(parsed->maxLines.value_or(400), 20, 1000);

  const std::string q(trim(parsed->skillId));
  const Resolution found = resolve_skill(index, q);
  if (!found.entry) {
    return tool_output_error("skill '" + q + "' not found; closest candidates: " + join(found.candidates, ", "),
                             json{{"skillId", q}, {"candidates", found.candidates}});
  }
  const SkillIndexEntry& entry = *found.entry;

  std::string body;
  if (entry.skillMdPath) {
    std::error_code ec;
    auto text = read_file(*entry.skillMdPath, ec, kWholeReadBound, Links::follow);
    if (text && !text->empty() && is_valid_utf8(*text)) body = std::move(*text);
  }
  if (body.empty()) body = entry.promptTemplate;
  if (uses_cli_placeholders(entry.slug) && contains(body, "__CLI_")) {
    body = replace_all(std::move(body), "__CLI_RUNNER__", "vu");
    body = replace_all(std::move(body), "__CLI_BINS__", "[\"vu\"]");
    body = replace_all(std::move(body), "__CLI_PACKAGE_SPEC__", "@quorandelle/vu-cli");
  }

  const std::string section(parsed->section ? trim(*parsed->section) : std::string_view());
  SectionPick pick{body, false, {}};
  if (!section.empty()) pick = pick_section(body, section);
  const Window w = read_window(pick.text, offset, column, max_lines);

  const std::vector<std::string> companions = collect_companion_files(entry.rootPath);
  std::vector<std::string> top_level;
  for (const std::string& f : companions)
    if (top_level.size() < 8 && f.find('/') == std::string::npos) top_level.push_back(f);

  std::string note;
  if (!section.empty() && !pick.matched) {
    note = "[注意] 未找到小节 \"" + section + "\"，已回退返回全文。可用小节：" +
           (pick.available.empty() ? std::string("（无 Markdown 标题小节）") : join(pick.available, " | ")) + "\n";
  }
  const std::string md_path = entry.skillMdPath ? entry.skillMdPath->string() : std::string();
  const std::size_t last_read = w.endLine ? *w.endLine : w.firstLine - 1;
  const std::string preview = fill(
      "{}技能 {}\nrootPath: {}\nskillMdPath: {}\n根目录配套文件: {}\n正文行 {}-{} / {}; nextOffset: {}; nextColumn: "
      "{}\n技能内失效的绝对路径以 rootPath 为准；配套文件用 file.hash_read 读取。续读用 skill.read 传相同 "
      "id、section、maxLines、offset=nextOffset 和 column=nextColumn；行号和 UTF-8 字节列从 1 开始。",
      {note, entry.id, entry.rootPath.string(), md_path, join(top_level, ", "),
       std::to_string(w.startLine.value_or(0)), std::to_string(last_read), std::to_string(w.totalLines),
       w.truncated ? std::to_string(w.nextOffset) : std::string("无"),
       w.truncated ? std::to_string(w.nextColumn) : std::string("无")});

  json value{{"id", entry.id},
             {"name", entry.name},
             {"packageId", entry.packageId},
             {"rootPath", entry.rootPath.string()},
             {"skillMdPath", md_path},
             {"content", w.content},
             {"preview", preview},
             {"truncated", w.truncated},
             {"totalLines", w.totalLines},
             {"startLine", optional_number(w.startLine)},
             {"endLine", optional_number(w.endLine)},
             {"nextOffset", w.truncated ? json(w.nextOffset) : json(nullptr)},
             {"nextColumn", w.truncated ? json(w.nextColumn) : json(nullptr)},
             {"companionFiles", companions},
             {"readGuidance", kReadGuidance}};
  if (!section.empty()) {
    value["sectionRequested"] = section;
    value["sectionMatched"] = pick.matched;
    if (!pick.matched) value["availableSections"] = pick.available;
  }
  return success(std::move(value));
}

ToolOutput skill_read(const SkillSearchRoots& roots, const json& args) {
  std::string id;
  if (args.is_object()) {
    for (const char* key : {"id", "skill", "skillId"}) {
      auto it = args.find(key);
      if (it != args.end() && it->is_string()) {
        id = std::string(trim(it->get_ref<const std::string&>()));
        break;
      }
    }
  }
  const std::vector<SkillIndexEntry> index = load_skill_index(roots);
  json copy = args;
  if (!id.empty()) {
    copy["skillId"] = id;
    return skill_load(index, copy);
  }
  if (copy.is_object()) copy.erase("includeReferences");
  return skill_search(index, copy);
}

json skill_reload(const SkillSearchRoots& roots, const json& args) {
  invalidate_skill_index(roots);
  std::optional<std::string> filter;
  if (args.is_object()) {
    auto it = args.find("packageId");
    if (it != args.end() && it->is_string()) filter = std::string(trim(it->get_ref<const std::string&>()));
  }
  std::vector<const SkillIndexEntry*> kept;
  const std::vector<SkillIndexEntry> index = load_skill_index(roots);
  json skills = json::array();
  for (const SkillIndexEntry& e : index) {
    if (!package_filter_matches(e, filter)) continue;
    kept.push_back(&e);
    skills.push_back(skill_summary_json(e));
  }
  return json{{"reloaded", true},
              {"total", kept.size()},
              {"preview", fill("技能目录已重载（共 {} 项；只预览前 5 项，按 ID 或关键词进一步读取）：\n{}",
                               {std::to_string(kept.size()), preview_lines(kept)})},
              {"skills", std::move(skills)}};
}

// ---- tool objects ----

std::string_view SkillReadTool::name() const { return core_tool_id::kSkillRead; }

ToolDefinition SkillReadTool::definition() const {
  auto text = [](std::string_view description) { return json{{"type", "string"}, {"description", description}}; };
  json properties = json::object();
  properties["id"] = text("可选：技能规范 ID 或技能名；传入时读取 SKILL.md");
  properties["skill"] = text("id 的兼容别名");
  properties["skillId"] = text("id 的兼容别名");
  properties["section"] = text("可选：只读取指定 Markdown 标题小节");
  properties["offset"] = {{"type", "integer"}, {"minimum", 1}, {"default", 1},
                          {"description", "所选全文或小节的起始行；续读使用 nextOffset"}};
  properties["column"] = {{"type", "integer"}, {"minimum", 1}, {"default", 1},
                          {"description", "起始行中的 UTF-8 字节列；超长行续读使用 nextColumn"}};
  properties["maxLines"] = {{"type", "integer"}, {"minimum", 20}, {"maximum", 1000}, {"default", 400},
                            {"description", "单次读取的最大行数；按字节限长，续读使用 nextOffset 和 nextColumn"}};
  properties["includeReferences"] = {{"type", "boolean"}, {"description", "读取单个技能时是否附带参考文件列表"}};
  properties["query"] = text("可选：检索技能列表时的关键词");
  properties["packageId"] = text("可选：按扩展包过滤技能列表");
  properties["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 50},
                         {"description", "检索列表最大返回条数"}};
  return {std::string(core_tool_id::kSkillRead),
          "读取或检索领域技能。传 id、skill 或 skillId 时按行读取 SKILL.md，返回技能根目录、配套文件和续读指引；未传时检索技能摘要。",
          json{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}}};
}

rt::Task<ToolOutput> SkillReadTool::execute(json arguments) const {
  auto work = [arguments = std::move(arguments)] { return skill_read(skill_search_roots(), arguments); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

std::string_view SkillReloadTool::name() const { return core_tool_id::kSkillReload; }

ToolDefinition SkillReloadTool::definition() const {
  return {std::string(core_tool_id::kSkillReload),
          "强制清空技能索引缓存并重新扫描本机与扩展包中的 SKILL.md 技能目录，使新编写或修改的技能立即生效。",
          json{{"type", "object"},
               {"properties", {{"packageId", {{"type", "string"}, {"description", "可选：仅返回指定包下的技能摘要"}}}}},
               {"additionalProperties", false}}};
}

rt::Task<ToolOutput> SkillReloadTool::execute(json arguments) const {
  auto work = [arguments = std::move(arguments)] { return success(skill_reload(skill_search_roots(), arguments)); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace vq::tool::skills
