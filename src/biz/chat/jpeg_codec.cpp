// libjpeg reports errors by calling back and never returning: each library call runs inside
// `jpeg_guarded`, whose setjmp the error callback jumps back to. The calls made under it hold
// no object with a destructor, so the jump skips nothing that needs cleaning up.
#include "biz/chat/jpeg_codec.hpp"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <new>

namespace vq::chat {

namespace {

// Bounds what a hostile file can make the decoder allocate. A progressive file keeps all its
// coefficients (two bytes per sample) while it decodes: twice the 512 MiB of decoded samples the
// model-image preparation allows, and room for the decoder's own buffers.
constexpr long kJpegWorkingMemoryLimit = 2 * 536'870'912L + 64L * 1024 * 1024;

struct JpegErrors {
  jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }

// A file that runs out while the decoder still reads is refused; other damage (a bad code, stray
// bytes) only warns, and the decoder carries on as it does for any viewer.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

void jpeg_quiet(j_common_ptr) {}

void install_errors(JpegErrors& errors, jpeg_common_struct& cinfo) {
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.emit_message = jpeg_message;
  errors.mgr.output_message = jpeg_quiet;
}

// Runs `f`; false when libjpeg failed inside it.
template <class F>
bool jpeg_guarded(JpegErrors& errors, F&& f) {
  if (setjmp(errors.jump) != 0) return false;
  f();
  return true;
}

std::uint32_t scaled_side(std::uint32_t side, int eighths) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(side) * eighths + 7) / 8);
}

}  // namespace

struct JpegReader::Impl {
  std::string_view bytes;
  JpegErrors errors{};
  jpeg_decompress_struct cinfo{};
  bool created = false;
  bool header_read = false;
  bool used = false;
  std::optional<JpegHeader> header;

  ~Impl() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

JpegReader::JpegReader(std::string_view bytes) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.bytes = bytes;
  install_errors(d.errors, *reinterpret_cast<jpeg_common_struct*>(&d.cinfo));
  d.created = jpeg_guarded(d.errors, [&d] { jpeg_create_decompress(&d.cinfo); });
}

JpegReader::~JpegReader() = default;

std::optional<JpegHeader> JpegReader::header() {
  auto& d = *impl_;
  if (d.header_read || !d.created || d.bytes.empty()) return d.header;
  d.header_read = true;
  const bool ok = jpeg_guarded(d.errors, [&d] {
    d.cinfo.mem->max_memory_to_use = kJpegWorkingMemoryLimit;
    jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(d.bytes.data()),
                 static_cast<unsigned long>(d.bytes.size()));
    jpeg_read_header(&d.cinfo, TRUE);
  });
  if (!ok || d.cinfo.image_width == 0 || d.cinfo.image_height == 0) return std::nullopt;
  JpegHeader h;
  h.width = d.cinfo.image_width;
  h.height = d.cinfo.image_height;
  h.components = d.cinfo.num_components;
  h.cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.header = h;
  return d.header;
}

std::pair<std::uint32_t, std::uint32_t> JpegReader::scaled_size(const JpegHeader& header, int scale_eighths) {
  return {scaled_side(header.width, scale_eighths), scaled_side(header.height, scale_eighths)};
}

bool JpegReader::decode(int scale_eighths, JpegOutput output, RowStripTarget& target) {
  auto& d = *impl_;
  if (!d.header || d.used) return false;
  d.used = true;
  const bool rgb = output == JpegOutput::rgb;
  if (rgb && d.header->cmyk) return false;
  const bool started = jpeg_guarded(d.errors, [&d, scale_eighths, rgb] {
    d.cinfo.scale_num = static_cast<unsigned>(scale_eighths);
    d.cinfo.scale_denom = 8;
    d.cinfo.out_color_space = rgb ? JCS_RGB : d.cinfo.jpeg_color_space;
    // A check-only pass needs the entropy data decoded, not the best pixels.
    d.cinfo.do_fancy_upsampling = rgb ? TRUE : FALSE;
    jpeg_start_decompress(&d.cinfo);
  });
  if (!started) return false;
  const auto [width, height] = scaled_size(*d.header, scale_eighths);
  if (d.cinfo.output_width != width || d.cinfo.output_height != height) return false;
  const std::size_t row_bytes = static_cast<std::size_t>(d.cinfo.output_width) * d.cinfo.output_components;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    std::uint8_t* room = target.room();
    if (!room) return false;
    int rows = 0;
    const bool ok = jpeg_guarded(d.errors, [&d, room, row_bytes, &rows] {
      JSAMPROW pointers[kRowStripRows];
      for (int i = 0; i < kRowStripRows; ++i) pointers[i] = room + static_cast<std::size_t>(i) * row_bytes;
      while (rows < kRowStripRows && d.cinfo.output_scanline < d.cinfo.output_height) {
        const auto got = jpeg_read_scanlines(&d.cinfo, pointers + rows, static_cast<JDIMENSION>(kRowStripRows - rows));
        if (got == 0) break;
        rows += static_cast<int>(got);
      }
    });
    if (!ok || rows == 0 || !target.filled(rows)) return false;
  }
  // Nothing after the last row is read: stray bytes past the picture do not refuse it.
  return true;
}

struct JpegWriter::Impl {
  JpegErrors errors{};
  jpeg_compress_struct cinfo{};
  jpeg_destination_mgr destination{};
  std::string out;
  std::uint32_t height = 0;
  bool created = false;
  bool ok = false;

  ~Impl() {
    if (created) jpeg_destroy_compress(&cinfo);
  }

  static Impl& of(j_compress_ptr cinfo) { return *static_cast<Impl*>(cinfo->client_data); }

  // The encoded bytes go straight into `out`, which doubles whenever it fills up.
  static void init(j_compress_ptr cinfo) {
    auto& d = of(cinfo);
    cinfo->dest->next_output_byte = reinterpret_cast<JOCTET*>(d.out.data());
    cinfo->dest->free_in_buffer = d.out.size();
  }
  static boolean grow(j_compress_ptr cinfo) {
    auto& d = of(cinfo);
    const std::size_t used = d.out.size();
    bool grown = true;
    try {
      d.out.resize(used * 2);
    } catch (const std::bad_alloc&) {
      grown = false;
    }
    if (!grown) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo));
    cinfo->dest->next_output_byte = reinterpret_cast<JOCTET*>(d.out.data() + used);
    cinfo->dest->free_in_buffer = d.out.size() - used;
    return TRUE;
  }
  static void term(j_compress_ptr cinfo) { of(cinfo).out.resize(of(cinfo).out.size() - cinfo->dest->free_in_buffer); }
};

JpegWriter::JpegWriter(std::uint32_t width, std::uint32_t height, int quality) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.height = height;
  // A model image compresses to well under a byte per pixel: start at an eighth of that.
  d.out.resize(std::max<std::size_t>(16 * 1024, static_cast<std::size_t>(width) * height / 8));
  install_errors(d.errors, *reinterpret_cast<jpeg_common_struct*>(&d.cinfo));
  d.created = jpeg_guarded(d.errors, [&d] { jpeg_create_compress(&d.cinfo); });
  if (!d.created) return;
  d.cinfo.client_data = &d;
  d.destination.init_destination = &Impl::init;
  d.destination.empty_output_buffer = &Impl::grow;
  d.destination.term_destination = &Impl::term;
  d.ok = jpeg_guarded(d.errors, [&d, width, height, quality] {
    d.cinfo.dest = &d.destination;
    d.cinfo.image_width = width;
    d.cinfo.image_height = height;
    d.cinfo.input_components = 3;
    d.cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&d.cinfo);  // JFIF, YCbCr 4:2:0, standard Huffman tables
    jpeg_set_quality(&d.cinfo, quality, TRUE);
    d.cinfo.optimize_coding = FALSE;
    jpeg_start_compress(&d.cinfo, TRUE);
  });
}

JpegWriter::~JpegWriter() = default;

bool JpegWriter::write_row(const std::uint8_t* row) {
  auto& d = *impl_;
  if (!d.ok) return false;
  d.ok = jpeg_guarded(d.errors, [&d, row] {
    JSAMPROW pointer = const_cast<JSAMPROW>(row);
    jpeg_write_scanlines(&d.cinfo, &pointer, 1);
  });
  return d.ok;
}

std::optional<std::string> JpegWriter::finish() {
  auto& d = *impl_;
  if (!d.ok || d.cinfo.next_scanline != d.height) return std::nullopt;
  d.ok = jpeg_guarded(d.errors, [&d] { jpeg_finish_compress(&d.cinfo); });
  if (!d.ok) return std::nullopt;
  return std::move(d.out);
}

}  // namespace vq::chat
