// The streaming Lanczos-3 resampler: every output row comes out once, a flat colour stays exactly
// that colour up to the edges, and an edge lands where the scale puts it, not half a pixel off.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "biz/chat/image_resize.hpp"

namespace vq::chat {
namespace {

struct Resized {
  std::vector<std::vector<std::uint8_t>> rows;
};

// Pushes `height` rows made by `pixel(x, y, channel)` and collects the output rows.
template <class Pixel>
Resized resize(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th, Pixel pixel) {
  Resized out;
  RgbRowResizer resizer(w, h, tw, th, [&](const std::uint8_t* row) { out.rows.emplace_back(row, row + tw * 3); });
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + static_cast<std::uint32_t>(c)] = pixel(x, y, c);
    resizer.push(row.data());
  }
  return out;
}

TEST(RgbRowResizer, KeepsAFlatColourAndGivesEveryRowOnce) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  const Case cases[] = {
      {400, 300, 205, 154},  // the usual reduction, uneven scale
      {7, 5, 7, 5},          // same size: copied
      {1, 1, 1, 1},
      {100, 1, 10, 1},  // one row
      {1, 100, 1, 10},  // one column
      {30, 20, 29, 3},  // one axis barely shrinks, the other a lot
      {9, 9, 2, 2},     // windows cut at both edges
  };
  const std::uint8_t colour[3] = {200, 10, 90};
  for (const auto& c : cases) {
    const auto out = resize(c.w, c.h, c.tw, c.th, [&](std::uint32_t, std::uint32_t, int ch) { return colour[ch]; });
    ASSERT_EQ(out.rows.size(), c.th) << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th;
    for (const auto& row : out.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        ASSERT_EQ(row[i], colour[i % 3]) << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << " at " << i;
      }
    }
  }
}

TEST(RgbRowResizer, PutsAnEdgeWhereTheScalePutsIt) {
  // Black then white, halved: output 99 covers inputs 198-199 (black), output 100 inputs 200-201
  // (white); the two are mirror images, and far from the edge the colours are exact.
  struct Case {
    bool across;  // edge between columns, else between rows
  };
  for (const Case c : {Case{true}, Case{false}}) {
    const std::uint32_t w = c.across ? 400 : 8, h = c.across ? 8 : 400;
    const std::uint32_t tw = c.across ? 200 : 8, th = c.across ? 8 : 200;
    const auto out = resize(w, h, tw, th, [&](std::uint32_t x, std::uint32_t y, int) -> std::uint8_t {
      return (c.across ? x : y) < 200 ? 0 : 255;
    });
    ASSERT_EQ(out.rows.size(), th);
    auto at = [&](std::uint32_t i) { return c.across ? out.rows[4][i * 3] : out.rows[i][4 * 3]; };
    EXPECT_LT(at(99), 40) << c.across;
    EXPECT_GT(at(100), 215) << c.across;
    EXPECT_NEAR(at(99) + at(100), 255, 2) << c.across;
    EXPECT_EQ(at(90), 0) << c.across;
    EXPECT_EQ(at(110), 255) << c.across;
  }
}

}  // namespace
}  // namespace vq::chat
