#include "biz/compaction/snap_checkpoint.hpp"

#include <algorithm>

#include "biz/compaction/message_inspection.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unique_list.hpp"
#include "common/util/unicode.hpp"
#include "infra/task_records/task_files.hpp"

namespace vq::compaction {

namespace {

constexpr std::size_t kQuoteChars = 600;

// What earlier checkpoints and the evicted messages contribute, deduplicated in order (every
// user line and file operation of the transcript passes here). The ledger keeps each path once,
// where it was last touched, with the kind of that last touch.
struct Collected {
  UniqueList<std::string> goals;
  UniqueList<std::string> receipts;
  LatestList<std::string, std::string> ledger;  // path → kind
  UniqueList<std::string> context;
};

void add_unique(UniqueList<std::string>& list, std::string item) { list.add(std::move(item)); }

void add_ledger(LatestList<std::string, std::string>& ledger, std::string kind, std::string path) {
  ledger.add(std::move(path), std::move(kind));
}

std::optional<std::string_view> checkpoint_block(std::string_view content) {
  for (std::string_view tag : {kHandoffTag, kSnapshotTag}) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const auto a = content.find(open);
    if (a == std::string_view::npos) continue;
    const auto b = content.find(close, a + open.size());
    if (b == std::string_view::npos) continue;
    return trim(content.substr(a + open.size(), b - a - open.size()));
  }
  return std::nullopt;
}

std::string_view bullet_strip(std::string_view line) {
  line = trim(line);
  if (line.starts_with('-')) line.remove_prefix(1);
  return trim(line);
}

void inherit(std::string_view block, Collected& out) {
  enum class Section { none, goals, receipts, ledger };
  Section section = Section::none;
  for (auto raw : split_lines(block)) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line == "In-flight tasks:" || line == "Recent failed or truncated tasks:") break;
    if (line == "User goals:") {
      section = Section::goals;
      continue;
    }
    if (line == "Episode receipts:") {
      section = Section::receipts;
      continue;
    }
    if (line == "File ledger:") {
      section = Section::ledger;
      continue;
    }
    // Any other heading (an earlier "Inherited checkpoint context:" included) ends the section
    // and is itself a context line; context lines keep their own dash.
    if (line.ends_with(':')) {
      section = Section::none;
    } else if (section != Section::none) {
      const std::string_view item = bullet_strip(line);
      if (item.empty()) continue;
      if (section == Section::goals) {
        std::string_view quote = item;
        if (const auto colon = item.find(':'); colon != std::string_view::npos) {
          const auto label = trim(item.substr(0, colon));
          if (label == "oldest" || label == "latest" || label == "goal") quote = trim(item.substr(colon + 1));
        }
        add_unique(out.goals, std::string(quote));
      } else if (section == Section::receipts) {
        add_unique(out.receipts, std::string(item));
      } else {
        const auto space = item.find_first_of(" \t");
        const std::string_view word = item.substr(0, space);
        const std::string_view path = space == std::string_view::npos ? std::string_view() : trim(item.substr(space));
        std::string kind;
        if (word == "R")
          kind = "R";
        else if (word == "W")
          kind = "W";
        else if (word == "P" || word == "Patch")
          kind = "Patch";
        if (kind.empty() || path.empty()) continue;
        add_ledger(out.ledger, std::move(kind), std::string(path));
      }
      continue;
    }
    if (line.starts_with("Snapshot of the older transcript")) continue;
    add_unique(out.context, std::string(truncate_chars(line, kQuoteChars)));
  }
}

void collect_user_quotes(std::string_view content, UniqueList<std::string>& goals) {
  bool fenced = false;
  for (auto raw : split_lines(content)) {
    const std::string_view line = trim(raw);
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.empty()) continue;
    add_unique(goals, std::string(truncate_chars(line, kQuoteChars)));
  }
}

}  // namespace

std::string format_episode_receipt(const EpisodeReceipt& r) {
  std::string files;
  for (std::size_t i = 0; i < r.file_targets.size(); ++i) {
    if (i) files += ", ";
    files += r.file_targets[i];
  }
  return "- turn " + r.label + " | files: " + (files.empty() ? std::string("none") : files) +
         " | outcome: " + r.summary + " | taskId: " + r.task_id.value_or("none");
}

std::string build_snap_checkpoint(const std::vector<ModelMessage>& evicted, const std::vector<EpisodeReceipt>& receipts,
                                  const SnapCompactParams& params, std::string_view task_section) {
  Collected c;
  for (const auto& m : evicted) {
    if (auto block = checkpoint_block(m.content)) {
      inherit(*block, c);
      continue;
    }
    if (m.role == "user") collect_user_quotes(m.content, c.goals);
    for (const auto& call : m.toolCalls) {
      const char kind = file_operation_kind(call.name);
      if (!kind) continue;
      auto path = file_operation_target(call.arguments);
      if (!path) continue;
      add_ledger(c.ledger, kind == 'R' ? "R" : kind == 'W' ? "W" : "Patch", std::move(*path));
    }
  }
  for (const auto& r : receipts) add_unique(c.receipts, format_episode_receipt(r));

  std::string out = "Snapshot of the older transcript that was replaced. Continue from here.\n";
  std::vector<std::string> goals = c.goals.take();
  const std::size_t max_goals = params.max_user_goal_quotes;
  if (goals.size() > max_goals) {
    std::vector<std::string> kept;
    kept.push_back(goals.front());
    if (max_goals > 1) kept.insert(kept.end(), goals.end() - static_cast<std::ptrdiff_t>(max_goals - 1), goals.end());
    goals = std::move(kept);
  }
  if (max_goals > 0 && !goals.empty()) {
    out += "\nUser goals:\n";
    for (std::size_t i = 0; i < goals.size(); ++i) {
      const char* label = i == 0 ? "oldest" : i + 1 == goals.size() ? "latest" : "goal";
      out += std::string("- ") + label + ": " + goals[i] + "\n";
    }
  }
  if (!c.receipts.empty()) {
    out += "\nEpisode receipts:\n";
    for (const auto& r : c.receipts) out += "- " + r + "\n";
  }
  if (params.max_file_ledger_entries > 0 && !c.ledger.empty()) {
    const auto ledger = c.ledger.items();
    const std::size_t skip =
        ledger.size() > params.max_file_ledger_entries ? ledger.size() - params.max_file_ledger_entries : 0;
    out += "\nFile ledger:\n";
    for (std::size_t i = skip; i < ledger.size(); ++i) out += "- " + ledger[i].second + " " + ledger[i].first + "\n";
  }
  if (!c.context.empty()) {
    out += "\nInherited checkpoint context:\n";
    for (const auto& line : c.context) out += "- " + line + "\n";
  }
  out += task_section;
  return out;
}

CheckpointMessages make_checkpoint_messages(const std::string& session_id, std::string_view scheme, std::string_view tag,
                                            std::string_view text) {
  const std::string block = "<" + std::string(tag) + ">\n" + std::string(text) + "\n</" + std::string(tag) + ">";
  CheckpointMessages out;
  out.messages.push_back(new_model_message_with_text(block));
  ModelMessage ack;
  ack.role = "assistant";
  ack.content = std::string(kCheckpointAck);
  out.messages.push_back(std::move(ack));
  auto& s = out.stored;
  s.id = "msg-ckpt-" + short_hex(16);
  s.session_id = session_id;
  s.role = "user";
  s.content = block;
  s.metadata_json = R"({"checkpoint":true,"strategy":")" + std::string(scheme) + "\"}";
  s.created_at_unix_ms = unix_ms();
  for (const auto& m : out.messages) s.model_replay_messages.push_back(json::to_value(m));
  return out;
}

std::string build_task_status_section(const std::string& session_id, const std::vector<tasks::TaskRecord>& records) {
  auto mine = [&](const tasks::TaskRecord& t) { return t.origin && t.origin->kind == "session" && t.origin->id == session_id; };
  auto line = [](const tasks::TaskRecord& t) {
    std::string out = "- taskId: " + t.task_id + " (" + t.tool_id + ", " + std::string(task_status_name(t.status)) + ")";
    std::string detail;
    if (t.output && !trim(t.output->text).empty())
      detail = first_nonblank_line(t.output->text);
    else if (t.error && !trim(t.error->message).empty())
      detail = first_nonblank_line(t.error->message);
    if (!detail.empty()) out += ": " + cut_with_ellipsis(detail, 120);
    return out + "\n";
  };
  std::string out;
  std::size_t written = 0;
  for (const auto& t : records) {
    if (written >= 50) break;
    if (!mine(t) || t.status == tasks::TaskStatus::completed || t.status == tasks::TaskStatus::failed) continue;
    if (written++ == 0) out += "\nIn-flight tasks:\n";
    out += line(t);
  }
  std::size_t recent = 0;
  for (const auto& t : records) {
    if (recent >= 6) break;
    const bool truncated = t.status == tasks::TaskStatus::completed && t.output && t.output->truncated;
    if (!mine(t) || !(t.status == tasks::TaskStatus::failed || truncated)) continue;
    if (recent++ == 0) out += "\nRecent failed or truncated tasks:\n";
    out += line(t);
  }
  if (!out.empty()) out += "Read task details with @velquine.core:task.read and taskId.\n";
  return out;
}

}  // namespace vq::compaction
