// Image preparation for model input. One thread decodes while a second resizes (Lanczos-3) and
// encodes the rows it hands over, so for a large photo the decode, which no thread can split, is
// nearly all the wait. JPEG photos, the common large input, are decoded by libjpeg-turbo, which
// shrinks by 1/2, 1/4 or 1/8 in the DCT while that stays at or above the target size; the other
// formats and CMYK JPEGs (they need colour management) are decoded, turned into sRGB and
// flattened over white by libvips. Either way every load names its format's own decoder (the
// bytes are not sniffed again), fails on any decode error, is checked against the decoded size
// limit from the header alone, before a single pixel is decoded, and streams: no large picture
// sits decoded in memory as a whole.
#include "biz/chat/vision.hpp"

#include <dlfcn.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "biz/chat/image_resize.hpp"
#include "biz/chat/jpeg_codec.hpp"
#include "common/log/log.hpp"
#include "common/util/shared_library.hpp"

namespace vq::chat {

namespace {

struct LadderStep {
  std::uint32_t longest;
  std::uint8_t quality;
};
constexpr std::array<LadderStep, 5> kLadder{{{2048, 85}, {1600, 80}, {1280, 75}, {1024, 68}, {768, 60}}};

bool starts_with(std::string_view data, std::string_view magic) { return data.substr(0, magic.size()) == magic; }

// libvips starts once per process, on the first image: a daemon that never sees one never pays
// for it. Its operation cache would keep decoded images of other turns alive; it is off. It works
// on each image on the calling thread only (the resize and encode thread never touches it): with
// helper threads, libvips 8.14 sometimes loses the decode error of a small truncated file and
// hands back a half-grey picture.
// The library's own warnings (a broken file's details) go to the daemon's log, not to stderr.
void log_vips_message(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer /*data*/) {
  log::debug("velquined_biz::chat_runtime::vision", "image decoder warning", {{"message", message ? message : ""}});
}

// libvips and the eighty-odd libraries it pulls in are opened with the first image, not linked:
// linked, every start of the daemon resolved their symbols and kept their pages, though most
// daemons never see an image. Unqualified calls in this file find these pointers first.
#define VQ_VIPS_FUNCTIONS(X)                                                                              \
  X(vips_init) X(vips_cache_set_max) X(vips_cache_set_max_mem) X(vips_concurrency_set) X(g_log_set_handler) \
  X(g_object_unref) X(vips_error_clear) X(vips_image_get_width) X(vips_image_get_height)                   \
  X(vips_image_get_bands) X(vips_image_get_format) X(vips_format_sizeof) X(vips_format_sizeof_unsafe)      \
  X(vips_pngload_buffer) X(vips_jpegload_buffer) X(vips_webpload_buffer) X(vips_gifload_buffer)            \
  X(vips_magickload_buffer) X(vips_avg) X(vips_colourspace) X(vips_cast_uchar) X(vips_array_double_new)    \
  X(vips_flatten) X(vips_area_unref) X(vips_extract_band) X(vips_region_new) X(vips_region_prepare)
#define VQ_VIPS_POINTER(name) decltype(&::name) name = nullptr;
VQ_VIPS_FUNCTIONS(VQ_VIPS_POINTER)
#undef VQ_VIPS_POINTER

bool load_vips_library() {
  void* library = open_shared_library({"libvips.so.42", "libvips.so"}, RTLD_GLOBAL,
                                      "velquined_biz::chat_runtime::vision", "image library unavailable");
  if (!library) return false;
  bool complete = true;
#define VQ_VIPS_RESOLVE(name) \
  complete = complete && (name = reinterpret_cast<decltype(name)>(::dlsym(library, #name))) != nullptr;
  VQ_VIPS_FUNCTIONS(VQ_VIPS_RESOLVE)
#undef VQ_VIPS_RESOLVE
  if (!complete) log::warn("velquined_biz::chat_runtime::vision", "image library incomplete", {});
  return complete;
}

bool vips_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = load_vips_library() && vips_init("velquined") == 0;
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
  if (!vips_ready()) return Image();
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

bool within_decode_limit(const JpegHeader& header) {
  return static_cast<std::uint64_t>(header.width) * header.height * static_cast<std::uint64_t>(header.components) <=
         kModelImageMaxDecodedBytes;
}

// Decoded rows thrown away: a JPEG check needs its entropy data decoded, not its pixels.
class DiscardedRows final : public RowStripTarget {
 public:
  explicit DiscardedRows(std::size_t row_bytes) : strip_(row_bytes * kRowStripRows) {}
  std::uint8_t* room() override { return strip_.data(); }
  bool filled(int) override { return true; }

 private:
  std::vector<std::uint8_t> strip_;
};

// Reads every pixel, so that a broken file is caught also when its bytes pass unchanged. A JPEG
// is decoded at 1/8 scale: every coded block is still read, only the pixel output is smaller.
bool decodes_whole(ImageKind kind, std::string_view bytes) {
  if (kind == ImageKind::jpeg) {
    JpegReader reader(bytes);
    const auto header = reader.header();
    if (!header || !within_decode_limit(*header)) return false;
    DiscardedRows rows(static_cast<std::size_t>(JpegReader::scaled_size(*header, 1).first) *
                       static_cast<std::size_t>(header->components));
    return reader.decode(1, JpegOutput::stored, rows);
  }
  Image image = open_image(kind, bytes);
  if (!image) return false;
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

// Strips of decoded rows handed from the decoding thread to the resizing and encoding one. A
// few strips in flight keep both threads busy without holding the picture.
class StripPipe final : public RowStripTarget {
 public:
  StripPipe(std::size_t row_bytes, int slots)
      : row_bytes_(row_bytes), storage_(row_bytes * kRowStripRows * static_cast<std::size_t>(slots)),
        rows_(static_cast<std::size_t>(slots)) {}

  std::size_t row_bytes() const { return row_bytes_; }

  // Producer: room for the next strip, once a slot is free; none when the consumer gave up.
  std::uint8_t* room() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return abandoned_ || written_ - read_ < rows_.size(); });
    if (abandoned_) return nullptr;
    return slot(written_);
  }
  bool filled(int rows) override {
    std::lock_guard lock(mutex_);
    rows_[written_ % rows_.size()] = rows;
    ++written_;
    changed_.notify_all();
    return !abandoned_;
  }
  // Producer: no more strips; `complete` tells whether all rows were delivered. The first call counts.
  void close(bool complete) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    complete_ = complete;
    changed_.notify_all();
  }

  // Consumer: the next strip and its row count, or none at the end or when the producer failed.
  std::pair<const std::uint8_t*, int> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return read_ < written_ || closed_; });
    if ((closed_ && !complete_) || read_ == written_) return {nullptr, 0};
    return {slot(read_), rows_[read_ % rows_.size()]};
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++read_;
    changed_.notify_all();
  }
  // Consumer: stops the producer.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }
  bool complete() {
    std::lock_guard lock(mutex_);
    return closed_ && complete_;
  }

 private:
  std::uint8_t* slot(std::size_t index) {
    return &storage_[(index % rows_.size()) * row_bytes_ * kRowStripRows];
  }

  std::size_t row_bytes_;
  std::vector<std::uint8_t> storage_;
  std::vector<int> rows_;  // rows in each slot
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t written_ = 0;
  std::size_t read_ = 0;
  bool closed_ = false;
  bool complete_ = false;
  bool abandoned_ = false;
};

// The ladder step's JPEG made of the `width` x `height` RGB rows that `produce` writes into the
// target it is given: `produce` runs on this thread while a second one resizes the rows it hands
// over to the step's size and encodes them, so the two overlap. None when producing, resizing
// or encoding fails.
std::optional<ModelImagePayload> transcode_rows(std::uint32_t width, std::uint32_t height, std::uint32_t tw,
                                                std::uint32_t th, std::uint8_t quality,
                                                const std::function<bool(RowStripTarget&)>& produce) {
  StripPipe pipe(static_cast<std::size_t>(width) * 3, 4);
  std::optional<std::string> encoded;
  bool produced = false;
  {
    std::thread worker([&] {
      try {
        JpegWriter writer(tw, th, quality);
        bool writing = true;
        RgbRowResizer resizer(width, height, tw, th,
                              [&](const std::uint8_t* row) { writing = writing && writer.write_row(row); });
        for (;;) {
          const auto [rows, count] = pipe.take();
          if (!rows) break;
          for (int i = 0; i < count; ++i) resizer.push(rows + static_cast<std::size_t>(i) * pipe.row_bytes());
          pipe.release();
          if (!writing) break;
        }
        if (writing && pipe.complete()) encoded = writer.finish();
      } catch (...) {
        encoded.reset();
      }
      pipe.abandon();
    });
    // The worker is joined on every way out; an unfinished pipe makes it stop.
    struct Joined {
      StripPipe& pipe;
      std::thread& worker;
      ~Joined() {
        pipe.close(false);
        worker.join();
      }
    } joined{pipe, worker};
    produced = produce(pipe);
    pipe.close(produced);
  }
  if (!produced || !encoded) return std::nullopt;
  ModelImagePayload payload;
  payload.bytes = std::move(*encoded);
  payload.media_type = "image/jpeg";
  payload.transcode = ImageTranscode{tw, th, quality};
  return payload;
}

// The rows of a three-band 8-bit image into `target`, top to bottom, computed strip by strip on
// this thread (the loaders read sequentially).
bool pull_rows(const Image& image, RowStripTarget& target) {
  VipsRegion* region = vips_region_new(image.get());
  if (!region) return false;
  const int width = image.width();
  const int height = image.height();
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  bool ok = true;
  for (int y = 0; ok && y < height; y += kRowStripRows) {
    VipsRect rect{0, y, width, std::min(kRowStripRows, height - y)};
    std::uint8_t* room = target.room();
    if (!room || vips_region_prepare(region, &rect) != 0) {
      ok = false;
      break;
    }
    for (int i = 0; i < rect.height; ++i) {
      std::memcpy(room + static_cast<std::size_t>(i) * row_bytes, VIPS_REGION_ADDR(region, 0, y + i), row_bytes);
    }
    ok = target.filled(rect.height);
  }
  g_object_unref(region);
  vips_error_clear();
  return ok;
}

// The ladder step's JPEG through libvips' decoders, or none when a stage fails.
std::optional<ModelImagePayload> encode_step(ImageKind kind, std::string_view bytes, LadderStep step) {
  Image image = open_image(kind, bytes);
  if (!image) return std::nullopt;
  image = flatten_to_rgb(std::move(image));
  if (!image || image.bands() != 3 || vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(image.width());
  const auto h = static_cast<std::uint32_t>(image.height());
  const auto [tw, th] = target_size(w, h, step.longest);
  return transcode_rows(w, h, tw, th, step.quality, [&](RowStripTarget& target) { return pull_rows(image, target); });
}

// The largest DCT reduction (1/8, 1/4, 1/2) that keeps the decoded picture at or above the
// target, else full size. The other eighths are left out: libjpeg-turbo has no vector code for
// them, and with them the decode alone takes longer than a full-size one.
int dct_scale_for(const JpegHeader& header, std::uint32_t target_width, std::uint32_t target_height) {
  for (int eighths : {1, 2, 4}) {
    const auto [w, h] = JpegReader::scaled_size(header, eighths);
    if (w >= target_width && h >= target_height) return eighths;
  }
  return 8;
}

// The ladder step's JPEG from a JPEG, or none when decoding or encoding fails.
std::optional<ModelImagePayload> encode_jpeg_step(std::string_view bytes, LadderStep step) {
  JpegReader reader(bytes);
  const auto header = reader.header();
  if (!header || !within_decode_limit(*header)) return std::nullopt;
  if (header->cmyk) return encode_step(ImageKind::jpeg, bytes, step);
  const auto [tw, th] = target_size(header->width, header->height, step.longest);
  const int eighths = dct_scale_for(*header, tw, th);
  const auto [width, height] = JpegReader::scaled_size(*header, eighths);
  return transcode_rows(width, height, tw, th, step.quality, [&](RowStripTarget& target) {
    return reader.decode(eighths, JpegOutput::rgb, target);
  });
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
  if (!kind) return std::nullopt;
  const bool passable = *kind == ImageKind::png || *kind == ImageKind::jpeg || *kind == ImageKind::webp;
  if (passable && bytes.size() <= kModelImageMaxBytes) {
    if (!decodes_whole(*kind, bytes)) return std::nullopt;
    ModelImagePayload payload;
    payload.media_type = std::string(image_kind_media_type(*kind));
    payload.bytes = std::move(bytes);
    return payload;
  }
  for (const auto& step : kLadder) {
    auto encoded = *kind == ImageKind::jpeg ? encode_jpeg_step(bytes, step) : encode_step(*kind, bytes, step);
    if (!encoded) return std::nullopt;
    if (encoded->bytes.size() <= kModelImageMaxBytes) return encoded;
  }
  return std::nullopt;
}

}  // namespace vq::chat
