// Patching one file: a range of lines addressed by anchors taken from a hash read, or one exact
// piece of text, with the reports that let a model retry when the file has moved on.
#include "biz/tool/files/file_patch.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include "biz/tool/files/file_args.hpp"
#include "biz/tool/files/file_ops.hpp"
#include "biz/tool/files/hash_lines.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "biz/tool/files/verified_write.hpp"
#include "common/util/decimal.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/util/digest.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool::files {

using nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRelocateRadius = 25;
constexpr std::size_t kContextRadius = 5;
constexpr std::size_t kUpdatedMargin = 3;
constexpr std::size_t kUpdatedMaxLines = 30;
constexpr std::size_t kPreviewChars = 120;
constexpr std::size_t kScoredLineChars = 400;
constexpr std::size_t kClosestLines = 3;

// The lines of a text without their terminators.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  for (std::string_view& line : lines) line = line_text(line);
  return lines;
}

std::string_view eol_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

std::string normalize_newlines(std::string_view text) { return replace_all(text, "\r\n", "\n"); }

// Occurrences scanned left to right without overlap; `first` is where the first one starts.
std::size_t count_occurrences(std::string_view text, std::string_view needle, std::size_t& first) {
  std::size_t count = 0;
  first = std::string_view::npos;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    if (count++ == 0) first = at;
  }
  return count;
}

std::string splice(std::string_view text, std::size_t at, std::size_t length, std::string_view with) {
  std::string out(text.substr(0, at));
  out.append(with);
  out.append(text.substr(at + length));
  return out;
}

// The target file of a patch: resolved, checked to be a regular file and read as UTF-8.
struct PatchTarget {
  fs::path resolved;
  std::string text;
};

std::variant<PatchTarget, ToolOutput> open_target(const FileJob& job, const std::string& requested) {
  PathResolution resolved = resolve_write_path(job.roots.workspace_root, job.roots.shared_asset_dir, requested);
  if (!resolved) return file_failure(std::move(resolved.message));
  std::error_code ec;
  if (auto refused = refuse_unless_regular_file(*resolved.path, requested)) return std::move(*refused);
  // Patched whole in memory (read, spliced, read back): past the bound it is refused.
  std::optional<std::string> text = read_file(*resolved.path, ec, kWholeReadBound, Links::follow);
  std::string error;
  if (!text) {
    error = os_error_text(ec);
  } else if (!is_valid_utf8(*text)) {
    error = "stream did not contain valid UTF-8";
  }
  if (!error.empty()) return file_failure("Error: failed to read '" + requested + "' (" + error + ").");
  return PatchTarget{*std::move(resolved.path), *std::move(text)};
}

// Writes the patched text; the written bytes or the failed output.
std::variant<std::string, ToolOutput> write_patched(const PatchTarget& target, const std::string& requested,
                                                    std::string_view result) {
  VerifiedWrite done = write_file_verified(target.resolved, result);
  if (!done) return file_failure("Error: failed to patch '" + requested + "' (" + done.error + ").");
  return *std::move(done.bytes);
}

std::string display_of(const FileJob& job, const fs::path& resolved) {
  return display_tool_path(job.roots.workspace_root, job.roots.shared_asset_dir, resolved);
}

std::string trimmed_text(const json& args, std::string_view snake, std::string_view camel) {
  return std::string(trim(dual_key_text(args, snake, camel).value_or("")));
}

// ---- anchor mode ----

struct AnchorRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool relocated = false;
};

std::optional<AnchorRange> locate(const std::vector<std::string_view>& lines, const LineAnchor& start,
                                  const LineAnchor& end) {
  if (anchor_matches(lines, start.line, start.hash) && anchor_matches(lines, end.line, end.hash))
    return AnchorRange{start.line, end.line, false};
  const std::size_t n = lines.size();
  const std::size_t span = end.line - start.line;
  if (span + 1 > n) return std::nullopt;
  const std::size_t low = start.line > kRelocateRadius ? start.line - kRelocateRadius : 1;
  // Saturating: an anchor line may be any number a model wrote.
  const std::size_t high = start.line >= n ? n - span : std::min(start.line + kRelocateRadius, n - span);
  std::optional<AnchorRange> found;
  for (std::size_t c = std::max<std::size_t>(low, 1); c <= high; ++c) {
    if (!anchor_matches(lines, c, start.hash) || !anchor_matches(lines, c + span, end.hash)) continue;
    if (found) return std::nullopt;  // ambiguous
    found = AnchorRange{c, c + span, true};
  }
  return found;
}

ToolOutput anchor_mismatch(const std::vector<std::string_view>& lines, const LineAnchor& start,
                           const LineAnchor& end) {
  const LineAnchor& off = anchor_matches(lines, start.line, start.hash) ? end : start;
  const std::string actual = off.line >= 1 && off.line <= lines.size() ? line_hash(lines[off.line - 1]) : "out-of-range";
  std::string message = "[ANCHOR_MISMATCH] line " + std::to_string(off.line) + " expected hash #" + off.hash +
                        ", actual #" + actual;
  std::vector<std::string> context = context_hash_lines(lines, start.line, end.line);
  if (!context.empty()) {
    message += "\nCurrent lines around target:\n";
    for (std::size_t i = 0; i < context.size(); ++i) message += (i ? "\n" : "") + context[i];
  }
  return tool_output_error(std::move(message), {{"contextHashLines", std::move(context)}, {"total_lines", lines.size()}});
}

// Hash lines of the edited region with a small margin, elided in the middle when long.
json updated_hash_lines(const std::vector<std::string_view>& lines, std::size_t start, std::size_t new_count) {
  json out = json::array();
  const std::size_t total = lines.size();
  if (total == 0) return out;
  const std::size_t updated_end = std::max(start + new_count, start + 1) - 1;
  const std::size_t from = start > kUpdatedMargin ? start - kUpdatedMargin : 1;
  const std::size_t to = std::min(updated_end + kUpdatedMargin, total);
  if (from > to) return out;
  const std::size_t count = to - from + 1;
  const std::size_t half = kUpdatedMaxLines / 2;
  for (std::size_t k = from; k <= to; ++k) {
    if (count > kUpdatedMaxLines && k >= from + half && k <= to - half) continue;
    out.push_back(hash_line(k, lines[k - 1]));
  }
  return out;
}

ToolOutput patch_by_anchors(const FileJob& job, const std::string& requested, const std::string& start_text) {
  const json& args = job.arguments;
  const std::optional<std::string> new_text = dual_key_text(args, "new_text", "newText");
  if (!new_text) return file_failure("Error: Missing required parameter 'new_text'.");
  auto start = parse_line_anchor(start_text);
  if (auto* refused = std::get_if<std::string>(&start)) return file_failure(std::move(*refused));
  LineAnchor end = std::get<LineAnchor>(start);
  if (const std::string end_text = trimmed_text(args, "end_anchor", "endAnchor"); !end_text.empty()) {
    auto parsed = parse_line_anchor(end_text);
    if (auto* refused = std::get_if<std::string>(&parsed)) return file_failure(std::move(*refused));
    end = std::get<LineAnchor>(std::move(parsed));
  }
  const LineAnchor& first = std::get<LineAnchor>(start);

  auto opened = open_target(job, requested);
  if (auto* refused = std::get_if<ToolOutput>(&opened)) return std::move(*refused);
  const PatchTarget& target = std::get<PatchTarget>(opened);
  const std::vector<std::string_view> lines = text_lines(target.text);
  if (first.line > end.line) {
    return file_failure("Error: start anchor line " + std::to_string(first.line) + " is after end anchor line " +
                        std::to_string(end.line) + " in '" + requested + "'.");
  }
  const std::optional<AnchorRange> range = locate(lines, first, end);
  if (!range) return anchor_mismatch(lines, first, end);

  const std::vector<std::string_view> replacement = text_lines(*new_text);
  std::vector<std::string_view> result(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(range->start - 1));
  result.insert(result.end(), replacement.begin(), replacement.end());
  result.insert(result.end(), lines.begin() + static_cast<std::ptrdiff_t>(range->end), lines.end());
  const std::string_view eol = eol_of(target.text);
  std::string patched;
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (i) patched += eol;
    patched += result[i];
  }
  if (target.text.ends_with('\n') && !result.empty()) patched += eol;

  auto written = write_patched(target, requested, patched);
  if (auto* refused = std::get_if<ToolOutput>(&written)) return std::move(*refused);
  const std::string& bytes = std::get<std::string>(written);
  const std::vector<std::string_view> new_lines = text_lines(bytes);
  json relocated_from = nullptr;
  if (range->relocated) relocated_from = {{"start_line", first.line}, {"end_line", end.line}};
  return file_success({{"path", display_of(job, target.resolved)},
                       {"mode", "hash_anchor"},
                       {"start_line", range->start},
                       {"end_line", range->end},
                       {"relocated_from", std::move(relocated_from)},
                       {"updatedHashLines", updated_hash_lines(new_lines, range->start, replacement.size())},
                       {"bytes_written", bytes.size()},
                       {"total_lines", new_lines.size()},
                       {"sha256", sha256_hex(bytes)},
                       {"verified_on_disk", true}});
}

// ---- text mode ----

struct TextMatch {
  std::string result;
  std::string_view strategy;
};

// Lines compared with trailing blanks ignored; indentation still counts.
std::optional<std::string> replace_trimmed_lines(std::string_view text, std::string_view old_norm,
                                                 std::string_view new_norm) {
  std::vector<std::string_view> pattern;
  std::size_t start = 0;
  while (start <= old_norm.size()) {
    const std::size_t nl = old_norm.find('\n', start);
    if (nl == std::string_view::npos) {
      pattern.push_back(old_norm.substr(start));
      break;
    }
    pattern.push_back(old_norm.substr(start, nl - start));
    start = nl + 1;
  }
  if (old_norm.ends_with('\n')) pattern.pop_back();
  for (std::string_view& p : pattern) p = trim_end(p);
  if (pattern.empty()) return std::nullopt;

  const std::vector<std::string_view> pieces = split_lines(text);
  if (pattern.size() > pieces.size()) return std::nullopt;
  const auto key = [](std::string_view piece) {
    while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.remove_suffix(1);
    return trim_end(piece);
  };
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i + pattern.size() <= pieces.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < pattern.size() && same; ++k) same = key(pieces[i + k]) == pattern[k];
    if (!same) continue;
    if (at) return std::nullopt;  // several places: not this strategy's to choose
    at = i;
  }
  if (!at) return std::nullopt;

  const std::string_view eol = eol_of(text);
  std::string out;
  for (std::size_t i = 0; i < *at; ++i) out += pieces[i];
  std::string_view body = new_norm;
  while (body.ends_with('\n')) body.remove_suffix(1);
  if (!body.empty()) {
    out += replace_all(body, "\n", eol);
    if (pieces[*at + pattern.size() - 1].ends_with('\n')) out += eol;
  }
  for (std::size_t i = *at + pattern.size(); i < pieces.size(); ++i) out += pieces[i];
  return out;
}

// The chosen replacement, the ambiguity failure of the exact strategy, or nothing.
std::variant<std::monostate, TextMatch, ToolOutput> match_text(std::string_view text, const std::string& old_text,
                                                              const std::string& new_text, const std::string& requested) {
  std::size_t at = 0;
  const std::size_t exact = count_occurrences(text, old_text, at);
  if (exact > 1) {
    return tool_output_error("Error: Specified 'old_text' matched " + std::to_string(exact) + " times in '" +
                                 requested + "'. Ambiguous replacement rejected. Original file untouched.",
                             {{"replacements", 0}});
  }
  if (exact == 1) return TextMatch{splice(text, at, old_text.size(), new_text), "exact"};

  const bool crlf_text = text.find("\r\n") != std::string_view::npos;
  const std::string old_norm = normalize_newlines(old_text);
  const std::string new_norm = normalize_newlines(new_text);
  if (crlf_text || old_text.find("\r\n") != std::string::npos) {
    const std::string text_norm = normalize_newlines(text);
    if (count_occurrences(text_norm, old_norm, at) == 1) {
      std::string result = splice(text_norm, at, old_norm.size(), new_norm);
      if (crlf_text) result = replace_all(result, "\n", "\r\n");
      return TextMatch{std::move(result), "newline-normalized"};
    }
  }
  if (auto result = replace_trimmed_lines(text, old_norm, new_norm)) return TextMatch{*std::move(result), "line-trimmed"};
  return std::monostate{};
}

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_at(s, i);
    out.push_back(step.valid ? step.scalar : U'\uFFFD');
    i += step.length;
  }
  return out;
}

struct ClosestLine {
  std::size_t line;
  std::string_view text;
};

// Lines of the file sharing the most adjacent character pairs with the expected first line.
std::vector<ClosestLine> closest_lines(const std::vector<std::string_view>& lines, std::string_view first_line) {
  std::vector<ClosestLine> out;
  const std::vector<char32_t> wanted = scalars(to_lower(first_line));
  if (wanted.size() < 2) {
    const std::string lower = to_lower(first_line);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (to_lower(trim(lines[i])) == lower) {
        out.push_back({i + 1, lines[i]});
        break;
      }
    }
    return out;
  }
  std::set<std::pair<char32_t, char32_t>> pairs;
  for (std::size_t i = 0; i + 1 < wanted.size(); ++i) pairs.emplace(wanted[i], wanted[i + 1]);
  std::vector<std::pair<std::size_t, std::size_t>> scored;  // score, line number
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<char32_t> chars = scalars(to_lower(trim(lines[i])));
    if (chars.size() > kScoredLineChars) chars.resize(kScoredLineChars);
    std::size_t score = 0;
    for (std::size_t k = 0; k + 1 < chars.size(); ++k) score += pairs.count({chars[k], chars[k + 1]});
    if (score > 0) scored.emplace_back(score, i + 1);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (std::size_t k = 0; k < scored.size() && k < kClosestLines; ++k)
    out.push_back({scored[k].second, lines[scored[k].second - 1]});
  return out;
}

ToolOutput text_not_found(const std::vector<std::string_view>& lines, std::string_view file_text,
                          const std::string& old_text, const std::string& requested) {
  const std::string preview(truncate_chars(old_text, kPreviewChars));
  const bool truncated = char_count(old_text) > kPreviewChars;
  std::string first_line;
  for (std::string_view line : text_lines(old_text)) {
    if (trim(line).empty()) continue;
    first_line = truncate_chars(trim(line), kPreviewChars);
    break;
  }
  std::optional<std::size_t> first_line_at;
  std::vector<ClosestLine> closest;
  if (!first_line.empty()) {
    for (std::size_t i = 0; i < lines.size() && !first_line_at; ++i) {
      if (trim(lines[i]) == first_line) first_line_at = i + 1;
    }
    closest = closest_lines(lines, first_line);
  }
  std::string summary;
  if (first_line_at) {
    summary = "old_text 首行「" + display_truncate(first_line) + "」出现在第 " + std::to_string(*first_line_at) +
              " 行，但后续行与文件不一致";
  } else if (!closest.empty()) {
    summary = "old_text 首行「" + display_truncate(first_line) + "」在当前文件中不存在，最接近第 " +
              std::to_string(closest[0].line) + " 行「" + display_truncate(closest[0].text) + "」";
  } else {
    summary = "old_text 首行「" + display_truncate(first_line) + "」在当前文件中不存在，也没有相近行";
  }
  const std::size_t centre = first_line_at ? *first_line_at : !closest.empty() ? closest[0].line : 1;
  std::vector<std::string> context = context_hash_lines(lines, centre, centre);
  const std::string digest = sha256_hex(file_text);

  std::string message = "Error: Specified 'old_text' was not found in '" + requested +
                        "'. Original file untouched.\nexpected (first " + std::to_string(kPreviewChars) +
                        " chars of old_text): " + replace_all(preview, "\n", "\\n") + (truncated ? "…" : "") +
                        "\nactual: " + summary;
  json closest_json = json::array();
  if (!closest.empty()) message += "\nactual (closest lines):";
  for (const ClosestLine& c : closest) {
    const std::string shown = display_truncate(trim_end(c.text));
    message += "\n  " + std::to_string(c.line) + ": " + shown;
    closest_json.push_back({{"line", c.line}, {"text", shown}});
  }
  message += "\nlatest file sha256: " + digest;
  if (!context.empty()) {
    message += "\nCurrent lines around target:\n";
    for (std::size_t i = 0; i < context.size(); ++i) message += (i ? "\n" : "") + context[i];
  }
  message += "\nhint: retry @velquine.core:file.hash_patch using start_anchor/end_anchor (or exact old_text from "
             "Current lines around target), or run file.hash_read('" +
             requested + "') to read more context.";
  return tool_output_error(
      std::move(message),
      {{"replacements", 0},
       {"path", requested},
       {"fileSha256", digest},
       {"contextHashLines", std::move(context)},
       {"expected", {{"oldTextPreview", preview}, {"truncated", truncated}, {"firstLine", first_line}}},
       {"actual",
        {{"firstLineAt", first_line_at ? json(*first_line_at) : json(nullptr)},
         {"closestLines", std::move(closest_json)},
         {"summary", summary}}}});
}

ToolOutput patch_by_text(const FileJob& job, const std::string& requested) {
  const json& args = job.arguments;
  const std::optional<std::string> old_text = dual_key_text(args, "old_text", "oldText");
  if (!old_text) return file_failure("Error: Missing required parameter 'old_text'.");
  if (old_text->empty()) return file_failure("Error: Parameter 'old_text' cannot be empty.");
  const std::optional<std::string> new_text = dual_key_text(args, "new_text", "newText");
  if (!new_text) return file_failure("Error: Missing required parameter 'new_text'.");

  auto opened = open_target(job, requested);
  if (auto* refused = std::get_if<ToolOutput>(&opened)) return std::move(*refused);
  const PatchTarget& target = std::get<PatchTarget>(opened);
  auto matched = match_text(target.text, *old_text, *new_text, requested);
  if (auto* refused = std::get_if<ToolOutput>(&matched)) return std::move(*refused);
  auto* match = std::get_if<TextMatch>(&matched);
  if (match == nullptr) return text_not_found(text_lines(target.text), target.text, *old_text, requested);

  auto written = write_patched(target, requested, match->result);
  if (auto* refused = std::get_if<ToolOutput>(&written)) return std::move(*refused);
  return file_success(
      {{"path", display_of(job, target.resolved)}, {"replacements", 1}, {"matchedBy", std::string(match->strategy)}});
}

}  // namespace

std::variant<LineAnchor, std::string> parse_line_anchor(std::string_view text) {
  const std::string anchor(trim(text));
  const std::size_t hash_at = anchor.find('#');
  if (hash_at == std::string::npos) return "Error: anchor '" + anchor + "' must look like '<line>#<hash>'.";
  const std::string_view line_part = trim(std::string_view(anchor).substr(0, hash_at));
  // Read like the line numbers of file.hash_read: one leading "+" is allowed.
  const auto parsed = parse_unsigned_decimal(line_part);
  if (!parsed || *parsed == 0)
    return "Error: invalid anchor line '" + std::string(line_part) + "' in '" + anchor + "'.";
  const auto line = static_cast<std::size_t>(*parsed);
  std::string_view rest = std::string_view(anchor).substr(hash_at + 1);
  rest = rest.substr(0, rest.find('|'));
  std::string hash(trim(rest));
  for (char& c : hash) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (hash.empty()) return "Error: anchor '" + anchor + "' is missing its line hash.";
  return LineAnchor{line, std::move(hash)};
}

bool anchor_matches(const std::vector<std::string_view>& lines, std::size_t line, std::string_view hash) {
  if (line < 1 || line > lines.size()) return false;
  return hash.starts_with(line_hash(lines[line - 1]));
}

std::vector<std::string> context_hash_lines(const std::vector<std::string_view>& lines, std::size_t first_centre,
                                            std::size_t second_centre) {
  std::vector<std::string> out;
  const std::size_t n = lines.size();
  if (n == 0) return out;
  std::set<std::size_t> numbers;
  for (std::size_t centre : {first_centre, second_centre}) {
    centre = std::clamp<std::size_t>(centre, 1, n);
    const std::size_t from = centre > kContextRadius ? centre - kContextRadius : 1;
    const std::size_t to = std::min(centre + kContextRadius, n);
    for (std::size_t k = from; k <= to; ++k) numbers.insert(k);
  }
  for (std::size_t k : numbers) out.push_back(hash_line(k, lines[k - 1]));
  return out;
}

std::string display_truncate(std::string_view text) {
  std::string out(truncate_chars(text, kPreviewChars));
  if (out.size() < text.size()) out += "…";
  return out;
}

ToolOutput run_patch(const FileJob& job) {
  auto path = required_path(job.arguments);
  if (auto* refused = std::get_if<ToolOutput>(&path)) return std::move(*refused);
  const std::string& requested = std::get<std::string>(path);
  const std::string start = trimmed_text(job.arguments, "start_anchor", "startAnchor");
  if (!start.empty()) return patch_by_anchors(job, requested, start);
  return patch_by_text(job, requested);
}

}  // namespace vq::tool::files
