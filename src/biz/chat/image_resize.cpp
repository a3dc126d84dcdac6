// Lanczos-3 row-streaming resampler. Weights are computed once per axis (window start, length
// and normalised weights of every output position, as for any separable resampler); the window
// is cut at the picture's edges and its weights renormalised there. Work is in float: the
// vertical pass runs over whole rows (contiguous, so the compiler vectorises it) and the
// horizontal pass treats each pixel as one four-lane vector.
#include "biz/chat/image_resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace vq::chat {

namespace {

struct AxisFilter {
  std::uint32_t taps = 1;            // weights stored per output position (the widest window)
  std::vector<std::uint32_t> first;  // first input index of each output's window
  std::vector<std::uint32_t> count;  // length of each output's window
  std::vector<float> weights;        // `taps` per output position, zero after `count`
};

double lanczos3(double x) {
  if (x == 0) return 1;
  if (x <= -3 || x >= 3) return 0;
  const double px = std::numbers::pi * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

AxisFilter make_axis_filter(std::uint32_t in, std::uint32_t out) {
  AxisFilter f;
  f.first.resize(out);
  f.count.resize(out);
  if (in == out) {
    for (std::uint32_t i = 0; i < out; ++i) f.first[i] = i, f.count[i] = 1;
    f.weights.assign(out, 1.0f);
    return f;
  }
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);  // the kernel widens with the reduction
  const double support = 3 * stretch;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = std::min<std::int64_t>(in, static_cast<std::int64_t>(std::floor(center + support + 0.5)));
    f.first[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in - 1));
    f.count[i] = static_cast<std::uint32_t>(std::max<std::int64_t>(hi - lo, 1));
    f.taps = std::max(f.taps, f.count[i]);
  }
  f.weights.assign(static_cast<std::size_t>(out) * f.taps, 0.0f);
  std::vector<double> w(f.taps);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    double sum = 0;
    for (std::uint32_t k = 0; k < f.count[i]; ++k) {
      w[k] = lanczos3((f.first[i] + k + 0.5 - center) / stretch);
      sum += w[k];
    }
    float* row = &f.weights[static_cast<std::size_t>(i) * f.taps];
    if (sum == 0) {
      row[0] = 1.0f;
      continue;
    }
    for (std::uint32_t k = 0; k < f.count[i]; ++k) row[k] = static_cast<float>(w[k] / sum);
  }
  return f;
}

using f4 = float __attribute__((vector_size(16)));
using i4 = std::int32_t __attribute__((vector_size(16)));

// col = sum of weights[k] * rows[k], over `count` rows of `n` floats.
void vertical_pass(const float* const* rows, const float* weights, std::uint32_t count, float* col, std::size_t n) {
  {
    const float* a = rows[0];
    const float wa = weights[0];
    for (std::size_t i = 0; i < n; ++i) col[i] = wa * a[i];
  }
  // Two rows per sweep halves the traffic through the accumulating row.
  std::uint32_t k = 1;
  for (; k + 1 < count; k += 2) {
    const float* a = rows[k];
    const float* b = rows[k + 1];
    const float wa = weights[k], wb = weights[k + 1];
    for (std::size_t i = 0; i < n; ++i) col[i] += wa * a[i] + wb * b[i];
  }
  if (k < count) {
    const float* a = rows[k];
    const float wa = weights[k];
    for (std::size_t i = 0; i < n; ++i) col[i] += wa * a[i];
  }
}

// Each RGB pixel of `col` as one four-lane vector (the fourth lane is the next pixel's first
// channel, weighted and then dropped). Every output runs over all `taps` weights, zero past its
// window, so the loop has one fixed length; `col` is padded with zeros for the overrun.
void horizontal_pass(const float* col, const AxisFilter& f, std::uint32_t outputs, std::uint8_t* out) {
  const std::uint32_t taps = f.taps;
  const f4 low = {0, 0, 0, 0};
  const f4 high = {255, 255, 255, 255};
  const f4 half = {0.5f, 0.5f, 0.5f, 0.5f};
  for (std::uint32_t x = 0; x < outputs; ++x) {
    const float* w = &f.weights[static_cast<std::size_t>(x) * taps];
    const float* src = col + static_cast<std::size_t>(f.first[x]) * 3;
    f4 acc = low;
    for (std::uint32_t k = 0; k < taps; ++k) {
      f4 pixel;
      std::memcpy(&pixel, src + 3 * k, sizeof pixel);
      acc += w[k] * pixel;
    }
    acc = acc < low ? low : acc;
    acc = acc > high ? high : acc;
    const i4 rounded = __builtin_convertvector(acc + half, i4);
    out[3 * x] = static_cast<std::uint8_t>(rounded[0]);
    out[3 * x + 1] = static_cast<std::uint8_t>(rounded[1]);
    out[3 * x + 2] = static_cast<std::uint8_t>(rounded[2]);
  }
}

}  // namespace

struct RgbRowResizer::Impl {
  std::uint32_t width, height, target_width, target_height;
  RowSink sink;
  AxisFilter across, down;
  std::size_t row_floats;             // width * 3
  std::vector<float> window;          // the last `down.taps` input rows as floats, used as a ring
  std::vector<const float*> sources;  // the rows under one output row's vertical window
  std::vector<float> column;          // the vertical pass's row, zero-padded for the horizontal one
  std::vector<std::uint8_t> out;
  std::uint32_t received = 0;
  std::uint32_t emitted = 0;

  void emit(std::uint32_t j) {
    const std::uint32_t count = down.count[j];
    for (std::uint32_t k = 0; k < count; ++k)
      sources[k] = &window[((down.first[j] + k) % down.taps) * row_floats];
    vertical_pass(sources.data(), &down.weights[static_cast<std::size_t>(j) * down.taps], count, column.data(),
                  row_floats);
    horizontal_pass(column.data(), across, target_width, out.data());
    sink(out.data());
  }
};

RgbRowResizer::RgbRowResizer(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                             std::uint32_t target_height, RowSink sink)
    : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.width = std::max(width, 1u);
  d.height = std::max(height, 1u);
  d.target_width = std::max(target_width, 1u);
  d.target_height = std::max(target_height, 1u);
  d.sink = std::move(sink);
  d.across = make_axis_filter(d.width, d.target_width);
  d.down = make_axis_filter(d.height, d.target_height);
  d.row_floats = static_cast<std::size_t>(d.width) * 3;
  d.window.assign(d.row_floats * d.down.taps, 0.0f);
  d.sources.assign(d.down.taps, nullptr);
  d.column.assign(d.row_floats + static_cast<std::size_t>(d.across.taps) * 3 + 1, 0.0f);
  d.out.assign(static_cast<std::size_t>(d.target_width) * 3, 0);
}

RgbRowResizer::~RgbRowResizer() = default;

void RgbRowResizer::push(const std::uint8_t* row) {
  auto& d = *impl_;
  if (d.received >= d.height) return;
  float* slot = &d.window[(d.received % d.down.taps) * d.row_floats];
  for (std::size_t i = 0; i < d.row_floats; ++i) slot[i] = row[i];
  ++d.received;
  // An output row is due once the last row of its window has arrived.
  while (d.emitted < d.target_height && d.down.first[d.emitted] + d.down.count[d.emitted] <= d.received) {
    d.emit(d.emitted++);
  }
}

}  // namespace vq::chat
