#include "biz/compaction/semantic_compact.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "biz/compaction/message_inspection.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "common/util/unique_list.hpp"

namespace vq::compaction {

namespace {

// True when `word` (lower-case ASCII) occurs in `text` compared in ASCII lower case: the same as
// searching a lower-cased copy, without making one of a digest that may hold megabytes.
bool contains_ascii_lowered(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [](char a, char b) { return ascii_lower(a) == b; }) != text.end();
}

bool error_signal(std::string_view digest) {
  return contains_ascii_lowered(digest, "panic") || contains_ascii_lowered(digest, "error") ||
         contains_ascii_lowered(digest, "failed");
}

std::string lower_text(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return to_lower(text);
  return ascii_lower(text);
}

std::string episode_label(const Episode& ep, std::size_t i) {
  return ep.turn_id ? *ep.turn_id : std::to_string(i + 1);
}

EpisodeReceipt make_receipt(const std::vector<FlatMessage>& messages, const Episode& ep, std::size_t i) {
  EpisodeReceipt r;
  r.label = episode_label(ep, i);
  const ModelMessage* last_text = nullptr;
  std::size_t tool_results = 0;
  for (std::size_t k = ep.start; k < ep.end; ++k) {
    const auto& m = messages[k].message;
    for (const auto& call : m.toolCalls) {
      if (!file_operation_kind(call.name)) continue;
      auto target = file_operation_target(call.arguments);
      if (!target || r.file_targets.size() >= 5) continue;
      if (std::find(r.file_targets.begin(), r.file_targets.end(), *target) == r.file_targets.end())
        r.file_targets.push_back(std::move(*target));
    }
    if (m.role == "assistant" && !trim(m.content).empty()) last_text = &m;
    if (m.role == "tool") {
      ++tool_results;
      if (auto id = extract_task_id(m.content)) r.task_id = std::move(id);
    }
  }
  if (last_text)
    r.summary = cut_with_ellipsis(first_nonblank_line(last_text->content), 120);
  else
    r.summary = tool_results == 0 ? std::string("no output") : std::to_string(tool_results) + " tool result(s)";
  return r;
}

}  // namespace

SemanticCompactParams pipeline_semantic_params() {
  SemanticCompactParams p;
  p.pin_threshold = std::numeric_limits<double>::max();
  p.fold_threshold = 0.0;
  return p;
}

bool is_checkpoint_text(std::string_view text) {
  return contains(text, "<context_checkpoint>") || contains(text, "<context_snapshot>");
}

std::set<std::string> path_terms(std::string_view text) {
  static constexpr std::string_view kSplit = "!\"#'()*,:;<=>?[]`{|}";
  std::set<std::string> out;
  auto consider = [&](std::string_view piece) {
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    if (piece.size() < 3) return;
    bool keep = contains(piece, "/");
    if (!keep) {
      const auto dot = piece.rfind('.');
      if (dot != std::string_view::npos && dot > 0) {
        const std::string_view ext = piece.substr(dot + 1);
        // An extension of ASCII letters or digits only, by rule.
        keep = !ext.empty() && ext.size() <= 8 &&
               std::all_of(ext.begin(), ext.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
               });
      }
    }
    if (keep) out.insert(lower_text(piece));
  };
  // The length of the white-space character at `k` (Unicode White_Space), 0 when there is none.
  const auto space_at = [&](std::size_t k) -> std::size_t {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
    const auto step = decode_utf8_at(text, k);
    return step.valid && is_white_space(step.scalar) ? step.length : 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size()) {
      const std::size_t n = space_at(i);
      if (n == 0) break;
      i += n;
    }
    std::size_t j = i;
    while (j < text.size() && space_at(j) == 0) ++j;
    std::size_t p = i;
    for (std::size_t k = i; k <= j; ++k) {
      if (k == j || kSplit.find(text[k]) != std::string_view::npos) {
        if (k > p) consider(text.substr(p, k - p));
        p = k + 1;
      }
    }
    i = j;
  }
  return out;
}

std::set<std::string> symbol_terms(std::string_view text) {
  std::set<std::string> out;
  for (auto piece : split_words(text)) {
    if (char_count(piece) < 4) continue;
    bool keep = contains(piece, "_");
    // An upper-case letter after the first character, ASCII or not ("parseÜber", "setℂ").
    std::size_t k = decode_utf8_at(piece, 0).length;
    while (!keep && k < piece.size()) {
      const auto step = decode_utf8_at(piece, k);
      const std::size_t n = step.length ? step.length : 1;
      if (static_cast<unsigned char>(piece[k]) < 0x80)
        keep = piece[k] >= 'A' && piece[k] <= 'Z';
      else if (step.valid)
        keep = is_uppercase(step.scalar);
      k += n;
    }
    if (keep) out.emplace(piece);
  }
  return out;
}

std::vector<std::string> bm25_terms(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : split_words(text)) out.push_back(lower_text(piece));
  return out;
}

std::set<std::string> identifier_words(std::string_view text) {
  // The set of bm25_terms, made without the list of every term first.
  std::set<std::string> out;
  for (auto piece : split_words(text)) out.insert(lower_text(piece));
  return out;
}

double jaccard_similarity(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  std::size_t common = 0;
  for (const auto& x : a) common += b.count(x);
  const std::size_t uni = a.size() + b.size() - common;
  return uni == 0 ? 0 : static_cast<double>(common) / static_cast<double>(uni);
}

EvictionPlan plan_semantic_evictions(const std::vector<FlatMessage>& messages, std::size_t limit,
                                     const std::vector<Episode>& episodes, const SemanticCompactParams& params,
                                     std::uint64_t pin_budget) {
  EvictionPlan plan;
  if (episodes.empty()) return plan;
  const std::size_t count = messages.size();
  const std::size_t lim = std::min(limit, count);
  const std::size_t n = episodes.size();

  const ModelMessage* first_user = nullptr;
  const ModelMessage* last_user = nullptr;
  for (const auto& f : messages) {
    if (f.message.role != "user" || trim(f.message.content).empty()) continue;
    if (!first_user) first_user = &f.message;
    last_user = &f.message;
  }
  const std::string query = first_user ? first_user->content + "\n" + last_user->content : std::string();
  std::string context = query;
  context += ' ';
  for (std::size_t i = lim; i < count; ++i) {
    if (i > lim) context += ' ';
    context += messages[i].message.content;
  }
  const auto query_paths = path_terms(context);
  const auto query_symbols = symbol_terms(context);
  UniqueList<std::string> unique_terms;
  for (auto& t : bm25_terms(query)) unique_terms.add(std::move(t));
  const std::vector<std::string> query_terms = unique_terms.take();

  // One pass makes each episode's digest (all of its text) once, takes what the scores need from
  // it and lets it go, so no more than one digest is held at a time.
  std::vector<double> bm25(n, 0.0);
  std::vector<double> error_scores(n, 0.0);
  std::vector<double> path_scores(n, 0.0);
  std::vector<double> symbol_scores(n, 0.0);
  std::vector<bool> checkpoint_digest(n, false);
  std::vector<std::unordered_map<std::string, std::uint64_t>> tf(query_terms.empty() ? 0 : n);
  std::vector<double> lengths(n, 0);
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string digest = episode_digest(messages, episodes[i]);
    if (!query_terms.empty()) {
      // Each term of bm25_terms counted as it is read, without the list of them all.
      for (auto piece : split_words(digest)) {
        ++tf[i][lower_text(piece)];
        lengths[i] += 1;
      }
      total += lengths[i];
    }
    error_scores[i] = params.weight_error * (error_signal(digest) ? 1.0 : 0.0);
    path_scores[i] = params.weight_path * jaccard_similarity(path_terms(digest), query_paths);
    symbol_scores[i] = params.weight_symbol * jaccard_similarity(symbol_terms(digest), query_symbols);
    if (i < 2) checkpoint_digest[i] = is_checkpoint_text(digest);
  }
  if (!query_terms.empty()) {
    const double avgdl = std::max(total / static_cast<double>(n), 1.0);
    for (const auto& term : query_terms) {
      double df = 0;
      for (std::size_t i = 0; i < n; ++i) df += tf[i].count(term) ? 1 : 0;
      const double idf = std::log((static_cast<double>(n) - df + 0.5) / (df + 0.5) + 1.0);
      for (std::size_t i = 0; i < n; ++i) {
        auto it = tf[i].find(term);
        if (it == tf[i].end()) continue;
        const double f = static_cast<double>(it->second);
        bm25[i] += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * lengths[i] / avgdl));
      }
    }
    const double best = *std::max_element(bm25.begin(), bm25.end());
    for (auto& b : bm25) b = best > 0 ? b / best : 0;
  }

  std::vector<double> scores(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const Episode& ep = episodes[i];
    double s = error_scores[i] + path_scores[i] + symbol_scores[i] + params.weight_bm25 * bm25[i] +
               params.weight_recency * static_cast<double>(i) / static_cast<double>(n);
    if (i < 2 && ep.start < count) {
      const auto& first = messages[ep.start].message;
      if (first.role == "user" && !is_checkpoint_text(first.content) && !checkpoint_digest[i] &&
          char_count(first.content) >= 400)
        s += 3.0;
    }
    scores[i] = s;
  }

  std::uint64_t budget = params.max_pinned_tokens;
  if (pin_budget != 0) {
    const double share = std::max(params.pin_budget_ratio * static_cast<double>(pin_budget), 1.0);
    budget = std::min<std::uint64_t>(params.max_pinned_tokens, static_cast<std::uint64_t>(share));
  }
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < n; ++i)
    if (scores[i] >= params.pin_threshold) candidates.push_back(i);
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    return scores[a] > scores[b];
  });
  std::vector<bool> pinned(n, false);
  std::uint64_t running = 0;
  for (std::size_t i : candidates) {
    const std::uint64_t next = saturating_add(running, episodes[i].tokens);
    if (next > budget) continue;
    running = next;
    pinned[i] = true;
    ++plan.pinned_count;
  }

  std::map<std::size_t, bool> entry_evictable;
  for (std::size_t i = 0; i < n; ++i) {
    const Episode& ep = episodes[i];
    for (std::size_t k = ep.start; k < ep.end; ++k) {
      auto [it, inserted] = entry_evictable.emplace(messages[k].entry_index, !pinned[i]);
      if (!inserted) it->second = it->second && !pinned[i];
    }
    if (pinned[i]) continue;
    for (std::size_t k = ep.start; k < ep.end; ++k) plan.evicted_messages.push_back(messages[k].message);
    if (scores[i] >= params.fold_threshold) plan.receipts.push_back(make_receipt(messages, ep, i));
  }
  for (std::size_t k = lim; k < count; ++k) {
    auto it = entry_evictable.find(messages[k].entry_index);
    if (it != entry_evictable.end()) it->second = false;
  }
  for (const auto& [entry, evictable] : entry_evictable)
    if (evictable) plan.evicted_entries.push_back(entry);
  return plan;
}

EvictionPlan select_semantic_evictions(const std::vector<FlatMessage>& messages, std::size_t limit,
                                       const SemanticCompactParams& params, std::uint64_t pin_budget) {
  const std::size_t lim = std::min(limit, messages.size());
  return plan_semantic_evictions(messages, lim, split_episode_bounds(messages, lim), params, pin_budget);
}

std::vector<BackfillCandidate> score_backfill_episodes(const std::vector<FlatMessage>& messages,
                                                       const std::set<std::size_t>& evicted_entries,
                                                       const SemanticCompactParams& params) {
  std::vector<BackfillCandidate> out;
  const auto episodes = split_episode_bounds(messages, messages.size());
  const std::size_t n = episodes.size();
  std::string reference;
  bool first = true;
  for (const auto& f : messages) {
    if (f.message.role != "user") continue;
    if (!first) reference += ' ';
    reference += f.message.content;
    first = false;
  }
  const auto reference_words = identifier_words(reference);
  for (std::size_t i = 0; i < n; ++i) {
    const Episode& ep = episodes[i];
    std::set<std::size_t> entries;
    for (std::size_t k = ep.start; k < ep.end; ++k)
      if (evicted_entries.count(messages[k].entry_index)) entries.insert(messages[k].entry_index);
    if (entries.empty()) continue;
    BackfillCandidate c;
    c.entry_indices.assign(entries.begin(), entries.end());
    c.label = episode_label(ep, i);
    const std::string digest = episode_digest(messages, ep);
    const double e = error_signal(digest) ? 1.0 : 0.0;
    const double f = contains(digest, "/") || contains(digest, ".") ? 1.0 : 0.0;
    double v = 0;
    if (!reference_words.empty()) {
      const auto words = identifier_words(digest);
      std::size_t common = 0;
      for (const auto& w : words) common += reference_words.count(w);
      v = static_cast<double>(common) / static_cast<double>(reference_words.size());
    }
    c.score = params.weight_error * e + params.weight_path * f + params.weight_bm25 * v +
              params.weight_recency * static_cast<double>(i) / static_cast<double>(n);
    c.start = ep.start;
    c.end = ep.end;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vq::compaction
