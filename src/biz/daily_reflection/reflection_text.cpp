#include "biz/daily_reflection/reflection_text.hpp"

#include <algorithm>
#include <limits>

#include "common/json/read.hpp"
#include "common/util/unicode.hpp"

namespace vq::reflection {
namespace {

constexpr std::string_view kTrajectoryLine =
    R"(<jitrl_trajectory>{"taskCategory":"...","contributionScore":0.9,"keySteps":[{"step":"...","toolOrSkill":"...","contribution":0.92,"rationale":"..."}]}</jitrl_trajectory>)";

// Compact; a stray invalid byte is replaced rather than failing the transcript.
std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::uint64_t safe_window_tokens(std::uint64_t context_window) noexcept {
  const std::uint64_t window = std::max<std::uint64_t>(context_window, 1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (window > kMax / 80) return kMax / 100;
  return std::max<std::uint64_t>(window * 80 / 100, 1);
}

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t safe_window) {
  const std::uint64_t w = std::max<std::uint64_t>(safe_window, 1);
  // 3 × W scalars; a window this large can only mean "everything in one chunk".
  const std::uint64_t size = w > std::numeric_limits<std::uint64_t>::max() / 3 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : w * 3;
  std::vector<std::string> chunks;
  while (!text.empty()) {
    const std::string_view piece = truncate_chars(text, size > text.size() ? text.size() : size);
    chunks.emplace_back(piece);
    text.remove_prefix(piece.size());
  }
  if (chunks.empty()) chunks.emplace_back();
  return chunks;
}

std::string chunk_prompt(std::size_t index, std::size_t count, std::uint64_t safe_window, std::string_view chunk) {
  std::string p = "你正在执行每日全量原文反思。第 " + std::to_string(index) + "/" + std::to_string(count) +
                  " 个无损分片，安全窗口 " + std::to_string(safe_window) + " tokens。\n";
  p += "请保留事实、决策、失败原因、可复用流程与待办，不要声称看到了分片之外的内容。\n";
  p += "并在总结末尾附带轨迹分析与贡献度标注，格式严格为：\n";
  p += kTrajectoryLine;
  p += "\n\n完整原文分片：\n";
  p += chunk;
  return p;
}

std::string merge_prompt(const std::vector<std::string>& summaries) {
  std::string p =
      "你正在执行每日全量反思的最终合流。以下是按时间顺序对全部原文分片生成的归纳。请合并为一份完整、去重、可执行的反思，"
      "不丢失任何分片中的事实与结论，并在总结末尾附带轨迹分析与贡献度标注，格式严格为：\n";
  p += kTrajectoryLine;
  p += "\n\n";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) p += kSummarySeparator;
    p += summaries[i];
  }
  return p;
}

SplitAnswer split_trajectory(std::string_view answer) {
  const auto open = answer.find(kTrajectoryOpen);
  const auto close =
      open == std::string_view::npos ? std::string_view::npos : answer.find(kTrajectoryClose, open + kTrajectoryOpen.size());
  SplitAnswer out;
  if (close == std::string_view::npos) {
    out.text = std::string(trim(answer));
    return out;
  }
  const auto inner = trim(answer.substr(open + kTrajectoryOpen.size(), close - open - kTrajectoryOpen.size()));
  auto parsed = vq::json::parse_value_or_discarded(inner);
  if (!parsed.is_discarded()) out.trajectory = std::move(parsed);
  std::string joined(trim_end(answer.substr(0, open)));
  joined += answer.substr(close + kTrajectoryClose.size());
  out.text = std::string(trim(joined));
  return out;
}

std::string reflection_heading(std::string_view date) { return "### 每日反思 · " + std::string(date); }

std::string with_reflection_heading(std::string_view text, std::string_view date) {
  const std::string heading = reflection_heading(date);
  if (text.starts_with(heading)) return std::string(text);
  return heading + "\n\n" + std::string(text);
}

std::string render_transcript(std::vector<session::StoredSessionMessage> messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
    return a.id < b.id;
  });
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (i) out += '\n';
    out += "[" + m.role + " @ " + std::to_string(m.created_at_unix_ms) + "]\n" + m.content;
    if (m.metadata_json) {
      auto meta = vq::json::parse_value_or_discarded(*m.metadata_json);
      if (!meta.is_discarded()) out += "\n[metadata]\n" + dump_json(meta);
    }
    if (!m.model_replay_messages.empty()) out += "\n[modelReplayMessages]\n" + dump_json(nlohmann::json(m.model_replay_messages));
  }
  return out;
}

}  // namespace vq::reflection
