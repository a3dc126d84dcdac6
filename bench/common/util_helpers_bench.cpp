#include <benchmark/benchmark.h>

#include "common/util/base64.hpp"
#include "common/util/digest.hpp"
#include "common/util/ids.hpp"
#include "common/util/unicode.hpp"

namespace {

std::string sample(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "Hello wörld, 你好 — ΣΑΣ İstanbul ";
  s.resize(n);
  return std::string(vq::truncate_chars(s, n));
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = vq::random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vq::base64_encode(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 << 10);

void BM_Base64DecodeStrict(benchmark::State& state) {
  const std::string text = vq::base64_encode(vq::random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(vq::base64_decode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64DecodeStrict)->Arg(64)->Arg(64 << 10);

void BM_Sha256Hex(benchmark::State& state) {
  const std::string data = vq::random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vq::sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(64)->Arg(64 << 10);

void BM_PrefixedId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vq::prefixed_id("mem_"));
}
BENCHMARK(BM_PrefixedId);

void BM_ToLowerAscii(benchmark::State& state) {
  const std::string s(1024, 'A');
  for (auto _ : state) benchmark::DoNotOptimize(vq::to_lower(s));
}
BENCHMARK(BM_ToLowerAscii);

void BM_ToLowerUnicode(benchmark::State& state) {
  const std::string s = sample(1024);
  for (auto _ : state) benchmark::DoNotOptimize(vq::to_lower(s));
}
BENCHMARK(BM_ToLowerUnicode);

void BM_Utf8Lossy(benchmark::State& state) {
  std::string s = sample(4096);
  s[100] = '\xff';
  for (auto _ : state) benchmark::DoNotOptimize(vq::utf8_lossy(s));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_Utf8Lossy);

void BM_Trim(benchmark::State& state) {
  const std::string s = "\u3000  " + sample(256) + " \t\n\u00A0";
  for (auto _ : state) benchmark::DoNotOptimize(vq::trim(s));
}
BENCHMARK(BM_Trim);

}  // namespace
