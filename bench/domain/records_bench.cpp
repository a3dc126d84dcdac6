// Strict reading and ordered writing of records, against a plain generic parse of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "domain/session/chat_queue.hpp"
#include "domain/session/session_draft.hpp"

namespace {

vq::SessionDraft sample_draft() {
  vq::SessionDraft d;
  d.sessionId = "ses_0123456789abcdef";
  d.turnId = "turn_0123456789abcdef";
  d.agentId = "agt_default";
  for (int i = 0; i < 20; ++i) {
    d.parts.push_back(vq::DraftPart::text_part("Some streamed answer text, part " + std::to_string(i) + ". "));
    d.parts.push_back(vq::DraftPart::reasoning("thinking about step " + std::to_string(i)));
    d.parts.push_back(vq::DraftPart::tool_part(vq::DraftToolPart{
        "call_" + std::to_string(i), "@velquine.core:fs.read", nlohmann::json{{"path", "src/file.cpp"}, {"limit", 200}},
        "success", std::nullopt, nlohmann::json{{"content", std::string(256, 'x')}, {"lines", 42}}, 12}));
  }
  d.updatedAtUnixMs = 1700000000123;
  d.startedAtUnixMs = 1700000000000;
  d.steers = {vq::new_model_message_with_text("please also check the tests")};
  return d;
}

void BM_DraftWrite(benchmark::State& state) {
  const vq::SessionDraft d = sample_draft();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vq::serialize_session_draft(d);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DraftWrite);

void BM_DraftReadStrict(benchmark::State& state) {
  const std::string text = vq::serialize_session_draft(sample_draft());
  for (auto _ : state) benchmark::DoNotOptimize(vq::read_session_draft(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DraftReadStrict);

// Baseline: a generic parse of the same text, no record built.
void BM_DraftParseGenericBaseline(benchmark::State& state) {
  const std::string text = vq::serialize_session_draft(sample_draft());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DraftParseGenericBaseline);

void BM_QueueItemFromValue(benchmark::State& state) {
  vq::ChatQueueItem item;
  item.queueItemId = "q_0123456789ab";
  item.content = "follow-up question";
  item.status = "pending";
  item.position = 3;
  item.createdAtUnixMs = 1700000000000;
  item.attachmentIds = {"att_1", "att_2"};
  item.modelTarget = vq::ModelSelection{{}, "openai", "gpt", {}};
  const nlohmann::json v = vq::serialize_chat_queue_item(item);
  for (auto _ : state) benchmark::DoNotOptimize(vq::read_chat_queue_item(v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueItemFromValue);

}  // namespace
