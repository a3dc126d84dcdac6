// The two costly preparations before a model call: an incoming 4000 x 3000 JPEG photo made
// into the model's image (decode, Lanczos resize to 2048 x 1536, JPEG encode), and the model
// form of a 1,000-message history with the turn's request around it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <vips/vips.h>

#include <string>

#include "biz/chat/turn_context.hpp"
#include "biz/chat/vision.hpp"
#include "common/json/strict.hpp"
#include "domain/model/chat_model.hpp"

namespace {

using namespace vq;

// CPU time of the whole process (every thread, the image library's workers included), in ms.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A photo-like picture: smooth gradients with fine grain, saved as a high-quality JPEG well
// above the payload limit, so it has to be transcoded.
std::string photo_jpeg() {
  if (VIPS_INIT("chat_prepare_bench") != 0) return {};
  VipsImage* xyz = nullptr;
  vips_xyz(&xyz, 4000, 3000, nullptr);
  VipsImage* bands[3] = {nullptr, nullptr, nullptr};
  for (int b = 0; b < 3; ++b) {
    VipsImage* band = nullptr;
    vips_extract_band(xyz, &band, b % 2, nullptr);
    VipsImage* wave = nullptr;
    const double scale = 0.05 + 0.03 * b;
    vips_linear1(band, &wave, scale, 0.0, nullptr);
    VipsImage* sine = nullptr;
    vips_sin(wave, &sine, nullptr);
    VipsImage* grain = nullptr;
    vips_gaussnoise(&grain, 4000, 3000, "mean", 0.0, "sigma", 4.0, nullptr);
    VipsImage* lifted = nullptr;
    vips_linear1(sine, &lifted, 90.0, 128.0, nullptr);
    VipsImage* sum = nullptr;
    vips_add(lifted, grain, &sum, nullptr);
    vips_cast_uchar(sum, &bands[b], nullptr);
    for (VipsImage* i : {band, wave, sine, grain, lifted, sum}) g_object_unref(i);
  }
  VipsImage* joined = nullptr;
  vips_bandjoin(bands, &joined, 3, nullptr);
  VipsImage* srgb = nullptr;
  vips_copy(joined, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  void* buffer = nullptr;
  std::size_t length = 0;
  vips_jpegsave_buffer(srgb, &buffer, &length, "Q", 95, nullptr);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  for (VipsImage* i : {xyz, bands[0], bands[1], bands[2], joined, srgb}) g_object_unref(i);
  return bytes;
}

void BM_PrepareLargeJpegForModel(benchmark::State& state) {
  static const std::string jpeg = photo_jpeg();
  const long before = max_rss_kb();
  const double cpu_before = process_cpu_ms();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto prepared = chat::prepare_image_for_model(jpeg);
    if (!prepared || !prepared->transcode) state.SkipWithError("not transcoded");
    out_bytes = prepared ? prepared->bytes.size() : 0;
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["process_cpu_ms"] = (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(jpeg.size());
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
  // Growth of the process's peak resident size over the runs (the input already resident).
  state.counters["peak_rss_growth_kb"] = static_cast<double>(max_rss_kb() - before);
  state.counters["output_pixels_kb"] = 2048.0 * 1536 * 3 / 1024;
}
BENCHMARK(BM_PrepareLargeJpegForModel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

std::vector<session::StoredSessionMessage> long_history(std::size_t count) {
  std::vector<session::StoredSessionMessage> out;
  for (std::size_t i = 0; i < count; ++i) {
    session::StoredSessionMessage m;
    m.id = "msg-" + std::to_string(i);
    m.session_id = "ses-bench";
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = std::string(400, 'a' + static_cast<char>(i % 26));
    if (i % 10 == 9) {
      // Every tenth reply replays a tool round.
      ModelMessage call;
      call.role = "assistant";
      call.toolCalls.push_back(ModelToolCall{"c" + std::to_string(i), "file.read", R"({"path":"a.txt"})"});
      ModelMessage result;
      result.role = "tool";
      result.toolCallId = "c" + std::to_string(i);
      result.content = std::string(800, 'r');
      m.model_replay_messages = {json::to_value(call), json::to_value(result)};
    }
    if (i % 50 == 1) m.metadata_json = R"({"lastPromptTokens": 12000})";
    out.push_back(std::move(m));
  }
  return out;
}

void BM_AssemblePromptFromHistory(benchmark::State& state) {
  const auto stored = long_history(static_cast<std::size_t>(state.range(0)));
  std::vector<ToolDefinition> tools;
  for (int i = 0; i < 40; ++i)
    tools.push_back(ToolDefinition{"@velquine.core:tool" + std::to_string(i), "does things", nlohmann::json::object()});
  for (auto _ : state) {
    auto converted = chat::convert_stored_history(stored, chat::model_image_preparer());
    ModelRequest request;
    request.messages = std::move(converted.messages);
    request.tools = tools;
    request.system_prompt = "system";
    request.max_tokens = 8192;
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_AssemblePromptFromHistory)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
