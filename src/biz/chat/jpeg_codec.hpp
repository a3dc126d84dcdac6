#pragma once
// JPEG decoding and encoding on libjpeg-turbo, row by row, for the model-image preparation.
//
// Decoding refuses any error up to the last row and a file that runs out while the decoder still
// reads (a truncated file is never decoded to a half-grey picture); other warnings about damaged
// data are tolerated, and nothing past the last row is read. The decoder can scale by 1/8, 1/4, 1/2
// while it decodes (in the DCT, almost for free); pixels come out as RGB, or as stored for a
// check-only pass.
//
//   JpegReader reader(bytes);
//   auto header = reader.header();               // none: not a readable JPEG
//   reader.decode(2, JpegOutput::rgb, target);    // scale 2/8, strips of rows into `target`
//
//   JpegWriter writer(2048, 1536, 85);
//   for (each row) writer.write_row(row);
//   auto bytes = writer.finish();                // none: encoding failed
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "biz/chat/image_resize.hpp"

namespace vq::chat {

struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;  // stored colour components: 1 grey, 3 YCbCr/RGB, 4 CMYK/YCCK
  bool cmyk = false;   // stored as CMYK or YCCK: colour management is needed to show it as RGB
};

// `rgb`: three channels per pixel; `stored`: the stored components as they are.
enum class JpegOutput { rgb, stored };

class JpegReader {
 public:
  // `bytes` must outlive the reader.
  explicit JpegReader(std::string_view bytes);
  ~JpegReader();
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // The header, read once; none when it is not a readable JPEG.
  std::optional<JpegHeader> header();

  // Size of the picture decoded at `scale_eighths` / 8 (1, 2, 4 or 8).
  static std::pair<std::uint32_t, std::uint32_t> scaled_size(const JpegHeader& header, int scale_eighths);
  // Decodes every row at `scale_eighths` / 8 into `target`. False on a decode error, a premature
  // end, or when the target stops. Callable once, after `header`.
  bool decode(int scale_eighths, JpegOutput output, RowStripTarget& target);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class JpegWriter {
 public:
  // A baseline JFIF JPEG of RGB rows: standard quantisation tables scaled to `quality`, standard
  // Huffman tables, 4:2:0 chroma.
  JpegWriter(std::uint32_t width, std::uint32_t height, int quality);
  ~JpegWriter();
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  // One row of `width * 3` bytes; false once the encoder has failed.
  bool write_row(const std::uint8_t* row);
  // The encoded file after all rows; none when encoding failed or rows are missing.
  std::optional<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::chat
