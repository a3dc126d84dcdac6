// JSON forms of the analytics records and the evidence compaction of stored tool lists.
#include "infra/analytics_store/analytics_records.hpp"
#include "common/json/read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/strict.hpp"
#include "common/json/writer.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "common/util/unique_list.hpp"

namespace vq {

template <>
struct json::Record<analytics::AnalyticsToolCallRecord> {
  using T = analytics::AnalyticsToolCallRecord;
  static constexpr std::string_view name = "AnalyticsToolCallRecord";
  static constexpr auto fields = std::tuple{
      json::req("id", &T::id),
      json::req("timestamp_unix_ms", &T::timestamp_unix_ms),
      json::req("tool_name", &T::tool_name),
      json::req("agent_id", &T::agent_id),
      json::req("agent_name", &T::agent_name),
      json::req("session_id", &T::session_id),
      json::req("success", &T::success),
      json::req("duration_ms", &T::duration_ms),
      json::req("error", &T::error),
      json::req("evidence", &T::evidence),
      json::opt("schema_tokens", &T::schema_tokens),
      json::opt("argument_tokens", &T::argument_tokens),
      json::opt("result_tokens", &T::result_tokens),
      json::opt("context_tokens", &T::context_tokens),
      json::req("counted", &T::counted),
      json::req("diagnostic_terminal", &T::diagnostic_terminal)};
};

namespace analytics {
namespace {

constexpr std::size_t kEvidenceKeepBytes = 256;

bool starts_synthetic(std::string_view s) noexcept {
  return s.starts_with("probe-") || s.starts_with("media-ui-") || s.starts_with("mock-");
}

// Evidence of these tools is what the user reads back (feedback text, skill bodies).
bool keeps_whole_evidence(std::string_view tool_name) {
  const std::string lower = ascii_lower(tool_name);
  return lower.find("feedback") != std::string::npos || lower.find("capability.propose") != std::string::npos ||
         lower.ends_with("skill.recall") || lower.ends_with("skill.read") || lower.ends_with("skill.load");
}

std::optional<std::string> task_id_of(std::string_view evidence) {
  const std::string_view t = trim(evidence);
  if (t.empty() || t.front() != '{') return std::nullopt;
  nlohmann::json v = vq::json::parse_value_or_discarded(t);
  if (v.is_discarded()) return std::nullopt;
  static constexpr std::array<const char*, 9> kPointers = {
      "/taskId", "/task_id", "/execId", "/exec_id", "/taskRef/id", "/task_ref/id", "/result/taskId", "/result/execId",
      "/output/taskId"};
  for (const char* p : kPointers) {
    const nlohmann::json::json_pointer ptr(p);
    if (!v.contains(ptr)) continue;
    const auto& found = v.at(ptr);
    if (!found.is_string()) continue;
    const std::string_view id = trim(found.get_ref<const std::string&>());
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

// A reference ends at any white space (Unicode's, U+3000 included) or at one of the
// delimiters that close it in JSON, markup or prose.
bool ends_reference(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U',': case U';': case U'<': case U'>': case U'\\': case U']': case U'`':
    case U'}':
      return true;
    default:
      return is_white_space(c);
  }
}

// The references are views of `text`, each once, in order of first appearance.
void collect_references(std::string_view text, std::string_view marker, UniqueList<std::string_view>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = text.find(marker, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at;
    while (end < text.size()) {
      const Utf8Step step = decode_utf8_at(text, end);
      if (step.valid && ends_reference(step.scalar)) break;
      end += step.length;
    }
    const std::string_view raw = text.substr(at, end - at);
    const std::string_view candidate = trim(raw);
    if (candidate.size() > marker.size()) out.add(candidate);
    pos = at + std::max(raw.size(), marker.size());
  }
}

// The record's JSON form written directly (recording writes one per tool call, so the general
// record writer's per-key escaping is too slow there); same text as json::to_text.
void append_record_json(std::string& out, const AnalyticsToolCallRecord& r) {
  auto integer = [&out](auto v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  auto text = [&out](std::string_view key, std::string_view v) {
    out += key;
    json::append_quoted(out, v);
  };
  auto tokens = [&](std::string_view key, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    out += key;
    integer(*v);
  };
  text("{\"id\":", r.id);
  out += ",\"timestamp_unix_ms\":";
  integer(r.timestamp_unix_ms);
  text(",\"tool_name\":", r.tool_name);
  text(",\"agent_id\":", r.agent_id);
  text(",\"agent_name\":", r.agent_name);
  text(",\"session_id\":", r.session_id);
  out += r.success ? ",\"success\":true" : ",\"success\":false";
  out += ",\"duration_ms\":";
  integer(r.duration_ms);
  text(",\"error\":", r.error);
  text(",\"evidence\":", r.evidence);
  tokens(",\"schema_tokens\":", r.schema_tokens);
  tokens(",\"argument_tokens\":", r.argument_tokens);
  tokens(",\"result_tokens\":", r.result_tokens);
  tokens(",\"context_tokens\":", r.context_tokens);
  out += r.counted ? ",\"counted\":true" : ",\"counted\":false";
  out += r.diagnostic_terminal ? ",\"diagnostic_terminal\":true}" : ",\"diagnostic_terminal\":false}";
}

std::string records_json(const std::vector<AnalyticsToolCallRecord>& records) {
  std::string out;
  std::size_t size = 2;
  for (const auto& r : records) size += 260 + r.id.size() + r.tool_name.size() + r.error.size() + r.evidence.size();
  out.reserve(size);
  out += '[';
  for (const auto& r : records) {
    if (out.size() > 1) out += ',';
    append_record_json(out, r);
  }
  out += ']';
  return out;
}

}  // namespace

bool is_synthetic_analytics_call(std::string_view a, std::string_view b) noexcept {
  return starts_synthetic(a) || starts_synthetic(b);
}

std::string serialize_tool_call_records(const std::vector<AnalyticsToolCallRecord>& records) {
  return records_json(records);
}

std::vector<AnalyticsToolCallRecord> parse_tool_call_records(std::string_view text) {
  return json::from_text<std::vector<AnalyticsToolCallRecord>>(text);
}

std::string serialize_tool_call_record(const AnalyticsToolCallRecord& record) {
  std::string out;
  append_record_json(out, record);
  return out;
}

AnalyticsToolCallRecord parse_tool_call_record(std::string_view text) {
  return json::from_text<AnalyticsToolCallRecord>(text);
}

std::string compact_tool_evidence(std::string_view tool_name, std::string_view evidence) {
  if (evidence.size() <= kEvidenceKeepBytes || keeps_whole_evidence(tool_name)) return std::string(evidence);
  const auto task_id = task_id_of(evidence);
  UniqueList<std::string_view> refs;
  collect_references(evidence, "skill://", refs);
  collect_references(evidence, "/skills/", refs);
  std::string joined;
  for (const auto& r : refs) {
    if (!joined.empty()) joined += ' ';
    joined += r;
  }
  if (task_id) {
    nlohmann::json o = nlohmann::json::object();
    o["taskId"] = *task_id;
    if (!refs.empty()) o["skills"] = joined;
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return joined;
}

std::string compact_tool_call_records_json(const std::vector<AnalyticsToolCallRecord>& records) {
  if (records.empty()) return "[]";
  try {
    std::vector<AnalyticsToolCallRecord> copy = records;
    for (auto& r : copy) r.evidence = compact_tool_evidence(r.tool_name, r.evidence);
    return records_json(copy);
  } catch (const std::exception&) {
    return "[]";
  }
}

}  // namespace analytics
}  // namespace vq
