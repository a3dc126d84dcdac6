// The two costly preparations before a model call: an incoming 4000 x 3000 photo (JPEG, and
// PNG) made into the model's image (decode, Lanczos resize to 2048 x 1536, JPEG encode), and
// the model form of a 1,000-message history with the turn's request around it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <vips/vips.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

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

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Starts a new peak resident size at the current one (Linux: "5" to clear_refs).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A 4000 x 3000 photo-like picture: smooth gradients with fine grain, saved as `suffix` (a JPEG
// of `quality`, or a PNG). At quality 95, and as a PNG, it is well above the payload limit.
std::string photo(const char* suffix, int quality = 95) {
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
  if (std::string_view(suffix) == ".png") {
    vips_pngsave_buffer(srgb, &buffer, &length, "compression", 1, nullptr);
  } else {
    vips_jpegsave_buffer(srgb, &buffer, &length, "Q", quality, nullptr);
  }
  std::string bytes(buffer ? static_cast<const char*>(buffer) : "", length);
  g_free(buffer);
  for (VipsImage* i : {xyz, bands[0], bands[1], bands[2], joined, srgb}) g_object_unref(i);
  return bytes;
}

// One picture through the preparation, made into a 2048 x 1536 JPEG. Counters: the CPU time of
// the whole process per run, and the peak resident memory above the resident size before the
// runs (the input already resident), next to the size of the output's pixels.
void prepare_for_model(benchmark::State& state, const std::string& input) {
  const double cpu_before = process_cpu_ms();
  reset_peak_rss();
  const long rss_before = status_kb("VmRSS");
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto prepared = chat::prepare_image_for_model(input);
    if (!prepared || !prepared->transcode) state.SkipWithError("not transcoded");
    out_bytes = prepared ? prepared->bytes.size() : 0;
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["process_cpu_ms"] = (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(input.size());
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
  state.counters["peak_extra_kb"] = static_cast<double>(status_kb("VmHWM") - rss_before);
  state.counters["output_pixels_kb"] = 2048.0 * 1536 * 3 / 1024;
}

void BM_PrepareLargeJpegForModel(benchmark::State& state) {
  static const std::string jpeg = photo(".jpg");
  prepare_for_model(state, jpeg);
}
BENCHMARK(BM_PrepareLargeJpegForModel)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_PrepareLargePngForModel(benchmark::State& state) {
  static const std::string png = photo(".png");
  prepare_for_model(state, png);
}
BENCHMARK(BM_PrepareLargePngForModel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A 4000 x 3000 JPEG within the payload limit: only checked (decoded whole) and passed through.
void BM_CheckPassThroughJpeg(benchmark::State& state) {
  static const std::string jpeg = photo(".jpg", 80);
  for (auto _ : state) {
    auto prepared = chat::prepare_image_for_model(jpeg);
    if (!prepared || prepared->transcode) state.SkipWithError("not passed through");
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["input_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_CheckPassThroughJpeg)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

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
