#include "domain/session/context_strategy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/settings/settings_repository.hpp"

using nlohmann::json;
using vq::WatermarkBudget;

namespace {

vq::ContextStrategy read(const char* text) { return vq::read_context_strategy(json::parse(text)); }

std::vector<std::string> ids(const vq::ContextStrategy& s) {
  std::vector<std::string> out;
  for (const auto& e : s.pipeline) out.push_back(e.scheme_id);
  return out;
}

}  // namespace

TEST(ContextStrategy, WatermarkBudgets) {
  struct Case {
    const char* strategy;
    std::optional<std::uint32_t> window;
    WatermarkBudget expected;
  } cases[] = {
      {"null", std::nullopt, {187712, 159555, 56313, 93856}},
      {"{}", 200000, {187712, 159555, 56313, 93856}},
      {"{}", 0, {187712, 159555, 56313, 93856}},  // 0 means unknown
      {R"({"watermarkMode":"tokens"})", std::nullopt, {187712, 160000, 48000, 80000}},
      {R"({"watermarkMode":"tokens"})", 128000, {115712, 109926, 48000, 80000}},
      {"{}", 4000, {1, 1, 1, 1}},
      {R"({"watermarkMode":"tokens"})", 4000, {1, 1, 1, 1}},
      // Token watermarks above the window are capped at 95 % of the budget, the target at
      // 80 % of that, the handoff floor at the hard limit.
      {R"({"watermarkMode":"tokens","hardWatermarkTokens":500000,"targetAfterCompactTokens":400000,
          "skipHandoffIfBelowTokens":450000})",
       20000, {7712, 7326, 5860, 7326}},
      {R"({"defaultContextWindowTokens":10,"reserveOutputTokens":0,"safetyBufferTokens":0})", std::nullopt,
       {1024, 870, 307, 512}},
  };
  for (const auto& c : cases) {
    auto budget = vq::compute_watermark_budget(read(c.strategy), c.window);
    EXPECT_EQ(budget, c.expected) << c.strategy << " window " << c.window.value_or(0) << " -> " << budget.budget_tokens
                                  << "/" << budget.hard_tokens << "/" << budget.target_tokens << "/"
                                  << budget.skip_handoff_below_tokens;
  }
}

TEST(ContextStrategy, TopLevelClampsAndDefaults) {
  struct Case {
    const char* strategy;
    std::function<bool(const vq::ContextStrategy&)> check;
  } cases[] = {
      {R"({"hardWatermarkPercent":30})", [](auto& s) { return s.hard_watermark_percent == 50; }},
      {R"({"hardWatermarkPercent":60,"targetAfterCompactPercent":70})",
       [](auto& s) { return s.hard_watermark_percent == 60 && s.target_after_compact_percent == 50; }},
      {R"({"hardWatermarkPercent":"90"})", [](auto& s) { return s.hard_watermark_percent == 85; }},
      {R"({"hardWatermarkPercent":90.9})", [](auto& s) { return s.hard_watermark_percent == 90; }},
      {R"({"hardWatermarkPercent":1e300})", [](auto& s) { return s.hard_watermark_percent == 98; }},
      {R"({"reserveOutputTokens":-5})", [](auto& s) { return s.reserve_output_tokens == 0; }},
      {R"({"reserveOutputTokens":-2.5})", [](auto& s) { return s.reserve_output_tokens == 0; }},
      {R"({"reserveOutputTokens":99999999999})", [](auto& s) { return s.reserve_output_tokens == UINT32_MAX; }},
      {R"({"hardWatermarkTokens":2000,"targetAfterCompactTokens":3000})",
       [](auto& s) { return s.target_after_compact_tokens == 1000; }},
      {R"({"hardWatermarkTokens":10})", [](auto& s) { return s.hard_watermark_tokens == 1000; }},
      {R"({"maxOverflowRetries":9,"protectedTailMinTurns":5000})",
       [](auto& s) { return s.max_overflow_retries == 5 && s.protected_tail_min_turns == 1000; }},
      {R"({"enabled":0})", [](auto& s) { return s.enabled; }},
      {R"({"enabled":false})", [](auto& s) { return !s.enabled; }},
      {R"({"watermarkMode":" Absolute "})", [](auto& s) { return s.watermark_mode == vq::WatermarkMode::absolute_tokens; }},
      {R"({"watermarkMode":"ABSOLUTE_TOKENS"})",
       [](auto& s) { return s.watermark_mode == vq::WatermarkMode::absolute_tokens; }},
      {R"({"watermarkMode":"ratio"})", [](auto& s) { return s.watermark_mode == vq::WatermarkMode::percent; }},
      {R"({"watermarkMode":1})", [](auto& s) { return s.watermark_mode == vq::WatermarkMode::percent; }},
      {R"([1,2])", [](auto& s) { return s == vq::default_context_strategy(); }},
      {R"({"idleCompact":{"warmWatermarkPercent":300,"enabled":false}})",
       [](auto& s) { return s.idle_compact == vq::IdleCompactConfig{}; }},
      {R"({"idleCompact":{"warmDelaySeconds":5.0,"enabled":false}})",
       [](auto& s) { return s.idle_compact == vq::IdleCompactConfig{}; }},
      {R"({"idleCompact":{"warmDelaySeconds":1000}})",
       [](auto& s) { return s.idle_compact.warm_delay_seconds == 1000 && s.idle_compact.cold_delay_seconds == 1001; }},
      {R"({"idleCompact":{"warmDelaySeconds":4294967295}})",
       [](auto& s) { return s.idle_compact.cold_delay_seconds == UINT32_MAX; }},
      {R"({"idleCompact":{"warmDelaySeconds":2,"coldWatermarkPercent":1,"warmWatermarkTokens":3}})",
       [](auto& s) {
         return s.idle_compact.warm_delay_seconds == 5 && s.idle_compact.cold_delay_seconds == 900 &&
                s.idle_compact.cold_watermark_percent == 5 && s.idle_compact.warm_watermark_tokens == 500;
       }},
      {R"({"idleCompact":{"watermarkMode":"tokens","extra":[1]}})",
       [](auto& s) { return s.idle_compact.watermark_mode == vq::WatermarkMode::absolute_tokens; }},
      {R"({"storageGc":{"batchDeleteLimit":0}})", [](auto& s) { return s.storage_gc.batch_delete_limit == 1; }},
      {R"({"storageGc":{"batchDeleteLimit":90000,"incrementalVacuumPages":0,"maxDbSizeMb":0}})",
       [](auto& s) {
         return s.storage_gc.batch_delete_limit == 50000 && s.storage_gc.incremental_vacuum_pages == 1 &&
                s.storage_gc.max_db_size_mb == 1;
       }},
      {R"({"storageGc":{"retentionDays":-1,"enabled":false}})",
       [](auto& s) { return s.storage_gc == vq::StorageGcConfig{}; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(read(c.strategy))) << c.strategy;
}

TEST(ContextStrategy, PipelineReading) {
  using V = std::vector<std::string>;
  const V builtin{"shake", "soft-compact", "semantic-compact", "handoff", "snap-compact"};

  EXPECT_EQ(read(R"({"pipeline":[]})").pipeline, vq::default_compaction_pipeline());
  EXPECT_EQ(read(R"({"pipeline":"x"})").pipeline, vq::default_compaction_pipeline());

  auto snap_first = read(R"({"pipeline":[{"schemeId":"  snap-compact ","priority":0}]})");
  EXPECT_EQ(ids(snap_first), (V{"snap-compact", "shake", "soft-compact", "semantic-compact", "handoff"}));
  EXPECT_EQ(snap_first.pipeline[0].priority, 0u);
  EXPECT_EQ(snap_first.pipeline[4].priority, 4u);

  auto compact_off = read(R"({"pipeline":[{"schemeId":"compact","enabled":false}]})");
  EXPECT_EQ(ids(compact_off), builtin);
  for (const auto& e : compact_off.pipeline)
    EXPECT_EQ(e.enabled, e.scheme_id != "handoff" && e.scheme_id != "snap-compact") << e.scheme_id;
  auto handoff_listed = read(R"({"pipeline":[{"schemeId":"compact","enabled":false},{"schemeId":"handoff"}]})");
  EXPECT_TRUE(vq::find_scheme_entry(handoff_listed.pipeline, "handoff")->enabled);
  EXPECT_FALSE(vq::find_scheme_entry(handoff_listed.pipeline, "snap-compact")->enabled);

  auto twice = read(R"({"pipeline":[{"schemeId":"shake","minShakeItemTokens":7},{"schemeId":"shake","minShakeItemTokens":9}]})");
  EXPECT_EQ(vq::shake_params(twice).min_shake_item_tokens, 7u);
  EXPECT_EQ(ids(read(R"({"pipeline":[{"schemeId":"Shake","priority":0},{"schemeId":"zap"},7,{"schemeId":" "}]})")),
            builtin);

  // Equal priorities keep the built-in order whatever the listed order.
  EXPECT_EQ(ids(read(R"({"pipeline":[{"schemeId":"handoff","priority":1},{"schemeId":"shake","priority":1}]})")),
            (V{"shake", "handoff", "soft-compact", "semantic-compact", "snap-compact"}));
  EXPECT_EQ(read(R"({"pipeline":[{"schemeId":"shake","priority":20000}]})").pipeline.back().priority, 10000u);
  EXPECT_EQ(vq::find_scheme_entry(read(R"({"pipeline":[{"schemeId":"shake","priority":"high"}]})").pipeline, "shake")
                ->priority,
            1u);
}

TEST(ContextStrategy, SchemeParameters) {
  auto s = [](const char* element) { return read((std::string(R"({"pipeline":[)") + element + "]}").c_str()); };
  EXPECT_EQ(vq::handoff_params(s(R"({"schemeId":"handoff","handoffMaxTokens":100})")).handoff_max_tokens, 512u);
  EXPECT_EQ(vq::handoff_params(s(R"({"schemeId":"handoff","handoffMaxTokens":50000})")).handoff_max_tokens, 16384u);
  EXPECT_EQ(vq::handoff_params(s(R"({"schemeId":"handoff","summaryModelPolicy":"fast","reinjectMaxRecentFiles":3})")),
            vq::HandoffParams{});
  EXPECT_EQ(vq::handoff_params(s(R"({"schemeId":"handoff","summaryModelPolicy":"fast_then_same"})")).summary_model_policy,
            vq::SummaryModelPolicy::fast_then_same);
  EXPECT_EQ(vq::shake_params(s(R"({"schemeId":"shake","minShakeItemTokens":0,"salienceTailLines":900})")).min_shake_item_tokens,
            1u);
  EXPECT_EQ(vq::shake_params(s(R"({"schemeId":"shake","salienceHeadLines":-1,"minShakeItemTokens":9})")),
            vq::ShakeParams{});
  EXPECT_EQ(vq::shake_params(s(R"({"schemeId":"shake","skeletonShakeEnabled":1})")), vq::ShakeParams{});

  auto semantic = vq::semantic_compact_params(
      s(R"({"schemeId":"semantic-compact","pinBudgetRatio":2,"weightError":-1,"weightDecision":-3,"maxPinnedTokens":5})"));
  EXPECT_DOUBLE_EQ(semantic.pin_budget_ratio, 0.8);
  EXPECT_DOUBLE_EQ(semantic.weight_error, 0.0);
  EXPECT_DOUBLE_EQ(semantic.weight_decision, -3.0);
  EXPECT_EQ(semantic.max_pinned_tokens, 5u);
  EXPECT_DOUBLE_EQ(vq::semantic_compact_params(s(R"({"schemeId":"semantic-compact","pinBudgetRatio":0})")).pin_budget_ratio,
                   0.05);

  auto snap = vq::snap_compact_params(s(R"({"schemeId":"snap-compact","maxUserGoalQuotes":0,"maxFileLedgerEntries":999})"));
  EXPECT_EQ(snap.max_user_goal_quotes, 1u);
  EXPECT_EQ(snap.max_file_ledger_entries, 200u);
  // The enabled switch does not hide a scheme's parameters.
  EXPECT_EQ(vq::snap_compact_params(s(R"({"schemeId":"snap-compact","enabled":false,"maxUserGoalQuotes":3})"))
                .max_user_goal_quotes,
            3u);
}

namespace {
class FixedSettings : public vq::ModelSettingsRepository {
 public:
  explicit FixedSettings(std::optional<json> doc) : doc_(std::move(doc)) {}
  json get_model_settings() override {
    if (!doc_) throw std::runtime_error("SETTINGS_READ_FAILED: boom");
    return *doc_;
  }
  void save_model_settings(const json&) override {}
  json update_category_settings(const json&) override { return {}; }
  json update_root_settings(const json&) override { return {}; }
  json get_user_profile() override { return {}; }

 private:
  std::optional<json> doc_;
};
}  // namespace

TEST(ContextStrategy, LoadFromSettings) {
  FixedSettings failing(std::nullopt);
  EXPECT_EQ(vq::load_context_strategy(failing), vq::default_context_strategy());
  FixedSettings without(json{{"categories", json::object()}});
  EXPECT_EQ(vq::load_context_strategy(without), vq::default_context_strategy());
  FixedSettings with(json{{"contextStrategy", {{"hardWatermarkPercent", 70}}}});
  EXPECT_EQ(vq::load_context_strategy(with).hard_watermark_percent, 70);
}
