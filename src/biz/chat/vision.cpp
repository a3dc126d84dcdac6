// Image preparation for model input on libvips. Every load names its format's own loader (the
// bytes are not sniffed again), fails on any decode error, and is checked against the decoded
// size limit from the header alone, before a single pixel is decoded. The pipeline streams:
// load, sRGB, flatten over white, Lanczos-3 resize and baseline JPEG encoding run band by
// band, so a large photo never sits decoded in memory as a whole.
#include "biz/chat/vision.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "common/log/log.hpp"

namespace vq::chat {

namespace {

struct LadderStep {
  std::uint32_t longest;
  std::uint8_t quality;
};
constexpr std::array<LadderStep, 5> kLadder{{{2048, 85}, {1600, 80}, {1280, 75}, {1024, 68}, {768, 60}}};

bool starts_with(std::string_view data, std::string_view magic) { return data.substr(0, magic.size()) == magic; }

// libvips starts once per process, on the first image: a daemon that never sees one never pays
// for it. Its operation cache would keep decoded images of other turns alive; it is off. Each
// image is worked on by its own blocking-pool thread only: with helper threads, libvips 8.14
// sometimes loses the decode error of a small truncated file and hands back a half-grey picture.
// The library's own warnings (a broken file's details) go to the daemon's log, not to stderr.
void log_vips_message(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer /*data*/) {
  log::debug("velquined_biz::chat_runtime::vision", "image decoder warning", {{"message", message ? message : ""}});
}

bool vips_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = vips_init("velquined") == 0;
    if (ready) {
      vips_cache_set_max(0);
      vips_cache_set_max_mem(0);
      vips_concurrency_set(1);
      g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                        log_vips_message, nullptr);
    }
  });
  return ready;
}

// An owned reference of a libvips image.
class Image {
 public:
  Image() = default;
  explicit Image(VipsImage* image) : image_(image) {}
  Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    std::swap(image_, other.image_);
    return *this;
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() {
    if (image_) g_object_unref(image_);
  }
  VipsImage* get() const noexcept { return image_; }
  explicit operator bool() const noexcept { return image_ != nullptr; }
  int width() const { return vips_image_get_width(image_); }
  int height() const { return vips_image_get_height(image_); }
  int bands() const { return vips_image_get_bands(image_); }

 private:
  VipsImage* image_ = nullptr;
};

// The stored width and height of a BMP header (height negative for top-down rows).
std::optional<std::pair<std::uint64_t, std::uint64_t>> bmp_header_size(std::string_view bytes) {
  if (bytes.size() < 26) return std::nullopt;
  auto le32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return static_cast<std::int32_t>(v);
  };
  const std::int64_t w = le32(18);
  const std::int64_t h = le32(22);
  return std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(w < 0 ? -w : w),
                                                 static_cast<std::uint64_t>(h < 0 ? -h : h));
}

// The header of the image in `bytes` with the kind's own loader; pixels are decoded later, as
// they are read. None when the loader refuses the header or the decoded image would exceed the
// limit.
Image open_image(ImageKind kind, std::string_view bytes) {
  VipsImage* out = nullptr;
  const void* data = bytes.data();
  const std::size_t size = bytes.size();
  const auto access = VIPS_ACCESS_SEQUENTIAL;
  const auto fail_on = VIPS_FAIL_ON_ERROR;
  int rc = -1;
  switch (kind) {
    case ImageKind::png:
      rc = vips_pngload_buffer(const_cast<void*>(data), size, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case ImageKind::jpeg:
      rc = vips_jpegload_buffer(const_cast<void*>(data), size, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case ImageKind::webp:
      rc = vips_webpload_buffer(const_cast<void*>(data), size, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case ImageKind::gif:
      rc = vips_gifload_buffer(const_cast<void*>(data), size, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case ImageKind::bmp: {
      // The BMP decoder may allocate the whole picture while reading the header: the header's
      // own size is checked first.
      const auto dims = bmp_header_size(bytes);
      if (!dims || dims->first == 0 || dims->second == 0 ||
          dims->first * dims->second * 4 > kModelImageMaxDecodedBytes) {
        return Image();
      }
      rc = vips_magickload_buffer(const_cast<void*>(data), size, &out, "access", access, "fail_on", fail_on,
                                  nullptr);
      break;
    }
  }
  Image image(rc == 0 ? out : nullptr);
  if (rc != 0 && out) g_object_unref(out);
  vips_error_clear();
  if (!image) return image;
  const std::uint64_t decoded = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) *
                                static_cast<std::uint64_t>(image.bands()) *
                                static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(image.get())));
  if (image.width() <= 0 || image.height() <= 0 || decoded > kModelImageMaxDecodedBytes) return Image();
  return image;
}

// Reads every pixel, so that a broken file is caught also when its bytes pass unchanged.
bool decodes_whole(const Image& image) {
  double mean = 0;
  const bool ok = vips_avg(image.get(), &mean, nullptr) == 0;
  vips_error_clear();
  return ok;
}

// One step of the out-parameter style of libvips: none on failure.
template <class F>
Image apply(const Image& in, F&& op) {
  VipsImage* out = nullptr;
  if (op(in.get(), &out) != 0) {
    if (out) g_object_unref(out);
    vips_error_clear();
    return Image();
  }
  return Image(out);
}

// 8-bit sRGB with its alpha composited over white, three bands.
Image flatten_to_rgb(Image image) {
  image = apply(image, [](VipsImage* in, VipsImage** out) {
    return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (!image) return image;
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    image = apply(image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
    if (!image) return image;
  }
  if (image.bands() == 4) {
    image = apply(image, [](VipsImage* in, VipsImage** out) {
      const double white[3] = {255, 255, 255};
      VipsArrayDouble* background = vips_array_double_new(white, 3);
      const int rc = vips_flatten(in, out, "background", background, nullptr);
      vips_area_unref(VIPS_AREA(background));
      return rc;
    });
    if (!image) return image;
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
      image = apply(image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
    }
  } else if (image.bands() > 3) {
    image = apply(image, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 3, nullptr); });
  }
  return image;
}

std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  if (limit >= std::max(w, h)) return {std::max(w, 1u), std::max(h, 1u)};
  if (w < h) return {scale_to_longest_side(limit, h, w), limit};
  return {limit, scale_to_longest_side(limit, w, h)};
}

// The ladder step's JPEG, or none when a stage fails.
std::optional<ModelImagePayload> encode_step(ImageKind kind, std::string_view bytes, LadderStep step) {
  Image image = open_image(kind, bytes);
  if (!image) return std::nullopt;
  image = flatten_to_rgb(std::move(image));
  if (!image) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(image.width());
  const auto h = static_cast<std::uint32_t>(image.height());
  const auto [tw, th] = target_size(w, h, step.longest);
  if (tw != w || th != h) {
    const double hscale = static_cast<double>(tw) / w;
    const double vscale = static_cast<double>(th) / h;
    image = apply(image, [&](VipsImage* in, VipsImage** out) {
      return vips_resize(in, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    });
    if (!image) return std::nullopt;
    // The resizer rounds its output size on its own; the target is exact.
    if (static_cast<std::uint32_t>(image.width()) != tw || static_cast<std::uint32_t>(image.height()) != th) {
      image = apply(image, [&](VipsImage* in, VipsImage** out) {
        return vips_embed(in, out, 0, 0, static_cast<int>(tw), static_cast<int>(th), "extend", VIPS_EXTEND_COPY,
                          nullptr);
      });
      if (!image) return std::nullopt;
    }
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  const int rc = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", static_cast<int>(step.quality),
                                      "optimize_coding", FALSE, "interlace", FALSE, "strip", TRUE, nullptr);
  vips_error_clear();
  if (rc != 0 || !buffer) {
    if (buffer) g_free(buffer);
    return std::nullopt;
  }
  ModelImagePayload payload;
  payload.bytes.assign(static_cast<const char*>(buffer), length);
  g_free(buffer);
  payload.media_type = "image/jpeg";
  payload.transcode = ImageTranscode{tw, th, step.quality};
  return payload;
}

}  // namespace

std::optional<ImageKind> sniff_image_format(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageKind::png;
  if (starts_with(bytes, "\xff\xd8\xff")) return ImageKind::jpeg;
  if (bytes.size() > 11 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return ImageKind::webp;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageKind::gif;
  if (bytes.size() > 14 && starts_with(bytes, "BM")) return ImageKind::bmp;
  return std::nullopt;
}

std::string_view image_kind_media_type(ImageKind kind) {
  switch (kind) {
    case ImageKind::png: return "image/png";
    case ImageKind::jpeg: return "image/jpeg";
    case ImageKind::webp: return "image/webp";
    case ImageKind::gif: return "image/gif";
    case ImageKind::bmp: return "image/bmp";
  }
  return "application/octet-stream";
}

std::uint32_t scale_to_longest_side(std::uint32_t limit, std::uint32_t longest, std::uint32_t side) {
  if (longest == 0) return std::max(1u, std::min(side, limit));
  const std::uint64_t scaled =
      (static_cast<std::uint64_t>(side) * limit + longest / 2) / static_cast<std::uint64_t>(longest);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(scaled, 1, limit));
}

std::optional<ModelImagePayload> prepare_image_for_model(std::string bytes) {
  const auto kind = sniff_image_format(bytes);
  if (!kind || !vips_ready()) return std::nullopt;
  const bool passable = *kind == ImageKind::png || *kind == ImageKind::jpeg || *kind == ImageKind::webp;
  if (passable && bytes.size() <= kModelImageMaxBytes) {
    {
      Image image = open_image(*kind, bytes);
      if (!image || !decodes_whole(image)) return std::nullopt;
    }
    ModelImagePayload payload;
    payload.media_type = std::string(image_kind_media_type(*kind));
    payload.bytes = std::move(bytes);
    return payload;
  }
  for (const auto& step : kLadder) {
    auto encoded = encode_step(*kind, bytes, step);
    if (!encoded) return std::nullopt;
    if (encoded->bytes.size() <= kModelImageMaxBytes) return encoded;
  }
  return std::nullopt;
}

}  // namespace vq::chat
