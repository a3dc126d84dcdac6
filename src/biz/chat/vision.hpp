#pragma once
// The one check-and-transcode step for every image that goes to a model (replayed history,
// incoming attachments, images read by tools): the bytes must decode as PNG, JPEG, WebP, GIF or
// BMP; small PNG, JPEG and WebP files pass unchanged, everything else becomes a JPEG of at most
// 3,500,000 bytes, shrunk step by step until it fits. CPU-bound and blocking: callers run it
// on the blocking pool.
//
//   if (auto image = prepare_image_for_model(std::move(bytes))) send(image->bytes, image->media_type);
//   else refuse("invalid image");
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::chat {

enum class ImageKind { png, jpeg, webp, gif, bmp };

// The kind the first bytes announce; none for anything else.
std::optional<ImageKind> sniff_image_format(std::string_view bytes);
// "image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp".
std::string_view image_kind_media_type(ImageKind kind);

// A side's length after the longest side is scaled to `limit`: rounded half up, 1..limit.
std::uint32_t scale_to_longest_side(std::uint32_t limit, std::uint32_t longest, std::uint32_t side);

struct ImageTranscode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t quality = 0;
  friend bool operator==(const ImageTranscode&, const ImageTranscode&) = default;
};

struct ModelImagePayload {
  std::string bytes;       // the input moved through, or a new JPEG
  std::string media_type;  // of `bytes`
  std::optional<ImageTranscode> transcode;  // present only when `bytes` is a new JPEG
};

inline constexpr std::size_t kModelImageMaxBytes = 3'500'000;
// Decoded pixels beyond this are refused before any pixel is decoded.
inline constexpr std::uint64_t kModelImageMaxDecodedBytes = 536'870'912;

// None when the image is refused: not an image, broken, too large to decode, or no step of the
// size ladder fits the payload limit.
std::optional<ModelImagePayload> prepare_image_for_model(std::string bytes);

}  // namespace vq::chat
