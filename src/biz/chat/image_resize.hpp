#pragma once
// Lanczos-3 resampling of 8-bit RGB pictures as a stream of rows: rows go in top to bottom and
// each output row comes out as soon as the input rows under its filter window have arrived, so
// only a window of rows is ever held, never the whole picture. Separable: a vertical pass over
// the window, then a horizontal pass over the row it gives; each channel is rounded and clamped
// to 0..255 at the end. A side whose length does not change is copied, not filtered.
//
//   RgbRowResizer resizer(4000, 3000, 2048, 1536, [&](const std::uint8_t* row) { encoder.write(row); });
//   for (each decoded row) resizer.push(row);
#include <cstdint>
#include <functional>
#include <memory>

namespace vq::chat {

// Rows handed over per strip to a `RowStripTarget`.
inline constexpr int kRowStripRows = 16;

// Where a decoder puts its rows, a strip at a time: `room` gives space for `kRowStripRows` rows
// laid one after the other (none stops the decoder), `filled` takes how many were written there
// (false stops the decoder).
class RowStripTarget {
 public:
  virtual ~RowStripTarget() = default;
  virtual std::uint8_t* room() = 0;
  virtual bool filled(int rows) = 0;
};

class RgbRowResizer {
 public:
  // Receives each output row (`width * 3` bytes, valid during the call), top to bottom.
  using RowSink = std::function<void(const std::uint8_t* row)>;

  // Sizes are at least 1.
  RgbRowResizer(std::uint32_t width, std::uint32_t height, std::uint32_t target_width, std::uint32_t target_height,
                RowSink sink);
  ~RgbRowResizer();
  RgbRowResizer(const RgbRowResizer&) = delete;
  RgbRowResizer& operator=(const RgbRowResizer&) = delete;

  // The next input row, `width * 3` bytes. Beyond `height` rows, pushes are ignored.
  void push(const std::uint8_t* row);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::chat
