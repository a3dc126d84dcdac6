#include "domain/session/context_strategy.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/session/context_strategy_record.hpp"
#include "domain/settings/settings_repository.hpp"

namespace vq {

using nlohmann::json;


std::uint64_t read_bounded_number(const json* member, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  std::uint64_t value = fallback;
  if (member) {
    if (member->is_number_unsigned()) {
      value = member->get<std::uint64_t>();
    } else if (member->is_number_integer()) {
      auto n = member->get<std::int64_t>();
      value = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    } else if (member->is_number_float()) {
      double d = member->get<double>();
      if (std::isfinite(d)) {
        if (d <= 0)
          value = 0;
        else if (d >= 18446744073709551616.0)
          value = UINT64_MAX;
        else
          value = static_cast<std::uint64_t>(d);
      }
    }
  }
  return std::min(std::max(value, min), max);
}

WatermarkMode parse_watermark_mode(const json& value) {
  if (!value.is_string()) return WatermarkMode::percent;
  const std::string text = ascii_lower(vq::trim(value.get_ref<const std::string&>()));  // A to Z only, by rule
  return text == "absolute_tokens" || text == "absolute" || text == "tokens" ? WatermarkMode::absolute_tokens
                                                                             : WatermarkMode::percent;
}

ContextStrategy default_context_strategy() { return ContextStrategy{}; }

namespace {

IdleCompactConfig read_idle_compact(const json& value) {
  IdleCompactConfig c;
  strategy_record::StrictReader r(value);
  r.flag("enabled", c.enabled);
  if (const auto* mode = r.find("watermarkMode")) c.watermark_mode = parse_watermark_mode(*mode);
  r.whole("warmDelaySeconds", c.warm_delay_seconds);
  r.whole("warmWatermarkPercent", c.warm_watermark_percent);
  r.whole("warmWatermarkTokens", c.warm_watermark_tokens);
  r.flag("warmAllowLlmHandoff", c.warm_allow_llm_handoff);
  r.whole("coldDelaySeconds", c.cold_delay_seconds);
  r.whole("coldWatermarkPercent", c.cold_watermark_percent);
  r.whole("coldWatermarkTokens", c.cold_watermark_tokens);
  return r.ok() ? c : IdleCompactConfig{};
}

StorageGcConfig read_storage_gc(const json& value) {
  StorageGcConfig c;
  strategy_record::StrictReader r(value);
  r.flag("enabled", c.enabled);
  r.whole("maxDbSizeMb", c.max_db_size_mb);
  r.whole("retentionDays", c.retention_days);
  r.whole("batchDeleteLimit", c.batch_delete_limit);
  r.whole("incrementalVacuumPages", c.incremental_vacuum_pages);
  r.whole("minRetainRecentCompactions", c.min_retain_recent_compactions);
  return r.ok() ? c : StorageGcConfig{};
}

template <typename T>
T clamp_to(T value, T lo, T hi) {
  return std::min(std::max(value, lo), hi);
}

void normalize(ContextStrategy& s) {
  s.hard_watermark_percent = clamp_to<std::uint8_t>(s.hard_watermark_percent, 50, 98);
  s.target_after_compact_percent = clamp_to<std::uint8_t>(s.target_after_compact_percent, 15, 75);
  s.skip_handoff_if_below_percent = clamp_to<std::uint8_t>(s.skip_handoff_if_below_percent, 20, 85);
  s.default_context_window_tokens = std::max<std::uint32_t>(s.default_context_window_tokens, 1024);
  s.max_overflow_retries = std::min<std::uint8_t>(s.max_overflow_retries, 5);
  if (s.target_after_compact_percent >= s.hard_watermark_percent)
    s.target_after_compact_percent = static_cast<std::uint8_t>(s.hard_watermark_percent - 10);

  s.hard_watermark_tokens = std::max<std::uint32_t>(s.hard_watermark_tokens, 1000);
  s.target_after_compact_tokens = std::max<std::uint32_t>(s.target_after_compact_tokens, 500);
  s.skip_handoff_if_below_tokens = std::max<std::uint32_t>(s.skip_handoff_if_below_tokens, 500);
  if (s.target_after_compact_tokens >= s.hard_watermark_tokens) s.target_after_compact_tokens = s.hard_watermark_tokens / 2;

  auto& idle = s.idle_compact;
  idle.warm_watermark_percent = clamp_to<std::uint8_t>(idle.warm_watermark_percent, 5, 98);
  idle.cold_watermark_percent = clamp_to<std::uint8_t>(idle.cold_watermark_percent, 5, 98);
  idle.warm_watermark_tokens = std::max<std::uint32_t>(idle.warm_watermark_tokens, 500);
  idle.cold_watermark_tokens = std::max<std::uint32_t>(idle.cold_watermark_tokens, 500);
  idle.warm_delay_seconds = std::max<std::uint32_t>(idle.warm_delay_seconds, 5);
  const std::uint32_t min_cold =
      idle.warm_delay_seconds == UINT32_MAX ? UINT32_MAX : idle.warm_delay_seconds + 1;
  idle.cold_delay_seconds = std::max(idle.cold_delay_seconds, min_cold);

  auto& gc = s.storage_gc;
  gc.max_db_size_mb = std::max<std::uint32_t>(gc.max_db_size_mb, 1);
  gc.batch_delete_limit = clamp_to<std::uint32_t>(gc.batch_delete_limit, 1, 50000);
  gc.incremental_vacuum_pages = clamp_to<std::uint32_t>(gc.incremental_vacuum_pages, 1, 1000000);
}

}  // namespace

ContextStrategy read_context_strategy(const json& value) {
  ContextStrategy s = default_context_strategy();
  if (!value.is_object()) return s;
  auto member = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  if (const json* v = member("enabled"); v && v->is_boolean()) s.enabled = v->get<bool>();
  if (const json* v = member("watermarkMode")) s.watermark_mode = parse_watermark_mode(*v);

  auto u8 = [&](const char* key, std::uint8_t& out, std::uint64_t lo, std::uint64_t hi) {
    out = static_cast<std::uint8_t>(read_bounded_number(member(key), out, lo, hi));
  };
  auto u32 = [&](const char* key, std::uint32_t& out, std::uint64_t lo) {
    out = static_cast<std::uint32_t>(read_bounded_number(member(key), out, lo, UINT32_MAX));
  };
  u8("hardWatermarkPercent", s.hard_watermark_percent, 50, 98);
  u8("targetAfterCompactPercent", s.target_after_compact_percent, 15, 75);
  u8("skipHandoffIfBelowPercent", s.skip_handoff_if_below_percent, 20, 85);
  u32("hardWatermarkTokens", s.hard_watermark_tokens, 1000);
  u32("targetAfterCompactTokens", s.target_after_compact_tokens, 500);
  u32("skipHandoffIfBelowTokens", s.skip_handoff_if_below_tokens, 500);
  u32("defaultContextWindowTokens", s.default_context_window_tokens, 1024);
  u32("reserveOutputTokens", s.reserve_output_tokens, 0);
  u32("safetyBufferTokens", s.safety_buffer_tokens, 0);
  u32("protectedTailTokens", s.protected_tail_tokens, 0);
  s.protected_tail_min_turns = read_bounded_number(member("protectedTailMinTurns"), s.protected_tail_min_turns, 0, 1000);
  u8("maxOverflowRetries", s.max_overflow_retries, 0, 5);

  if (const json* v = member("idleCompact"); v && v->is_object()) s.idle_compact = read_idle_compact(*v);
  if (const json* v = member("storageGc"); v && v->is_object()) s.storage_gc = read_storage_gc(*v);
  s.pipeline = read_compaction_pipeline(member("pipeline"));
  normalize(s);
  return s;
}

ContextStrategy load_context_strategy(ModelSettingsRepository& settings) {
  json document;
  try {
    document = settings.get_model_settings();
  } catch (const std::exception&) {
    return default_context_strategy();
  }
  if (!document.is_object()) return default_context_strategy();
  auto it = document.find("contextStrategy");
  return it == document.end() ? default_context_strategy() : read_context_strategy(*it);
}

WatermarkBudget compute_watermark_budget(const ContextStrategy& s, std::optional<std::uint32_t> model_window) {
  const std::uint64_t window =
      model_window && *model_window != 0 ? *model_window : s.default_context_window_tokens;
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  std::uint64_t budget = sub(sub(window, s.reserve_output_tokens), s.safety_buffer_tokens);
  if (budget == 0) budget = 1;
  auto at_least_1 = [](std::uint64_t v) { return v == 0 ? std::uint64_t{1} : v; };

  std::uint64_t hard, target, skip;
  if (s.watermark_mode == WatermarkMode::percent) {
    hard = at_least_1(s.hard_watermark_percent * budget / 100);
    target = at_least_1(s.target_after_compact_percent * budget / 100);
    skip = at_least_1(s.skip_handoff_if_below_percent * budget / 100);
  } else {
    hard = at_least_1(std::min<std::uint64_t>(s.hard_watermark_tokens, at_least_1(budget * 95 / 100)));
    target = at_least_1(std::min<std::uint64_t>(s.target_after_compact_tokens, at_least_1(hard * 80 / 100)));
    skip = at_least_1(std::min<std::uint64_t>(s.skip_handoff_if_below_tokens, hard));
  }
  target = std::min(target, hard);
  return {static_cast<std::uint32_t>(budget), static_cast<std::uint32_t>(hard), static_cast<std::uint32_t>(target),
          static_cast<std::uint32_t>(skip)};
}

}  // namespace vq
