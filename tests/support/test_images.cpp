#include "support/test_images.hpp"

#include <vips/vips.h>

#include <mutex>
#include <stdexcept>

namespace vq::test {

namespace {

void ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (vips_init("velquined-tests") != 0) throw std::runtime_error("vips_init failed");
  });
}

void checked(int rc, VipsImage** image) {
  if (rc != 0 || !*image) throw std::runtime_error(std::string("vips: ") + vips_error_buffer());
}

VipsImage* make_pixels(int width, int height, int bands, ImageFill fill) {
  VipsImage* out = nullptr;
  if (fill == ImageFill::solid) {
    VipsImage* black = nullptr;
    checked(vips_black(&black, width, height, "bands", bands, nullptr), &black);
    const std::vector<double> add(static_cast<std::size_t>(bands), 128.0);
    std::vector<double> mul(static_cast<std::size_t>(bands), 1.0);
    std::vector<double> offs = add;
    if (bands == 4) offs[3] = 255.0;
    VipsImage* lit = nullptr;
    checked(vips_linear(black, &lit, mul.data(), offs.data(), bands, "uchar", TRUE, nullptr), &lit);
    g_object_unref(black);
    out = lit;
  } else {
    std::vector<VipsImage*> planes;
    for (int b = 0; b < bands; ++b) {
      VipsImage* n = nullptr;
    checked(vips_gaussnoise(&n, width, height, "mean", 128.0, "sigma", 70.0, nullptr), &n);
      planes.push_back(n);
    }
    VipsImage* joined = nullptr;
    checked(vips_bandjoin(planes.data(), &joined, bands, nullptr), &joined);
    for (auto* p : planes) g_object_unref(p);
    VipsImage* cast = nullptr;
    checked(vips_cast_uchar(joined, &cast, nullptr), &cast);
    g_object_unref(joined);
    out = cast;
  }
  VipsImage* tagged = nullptr;
    checked(vips_copy(out, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), &tagged);
  g_object_unref(out);
  return tagged;
}

std::string encode(VipsImage* image, std::string_view suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  int rc = 0;
  if (suffix == ".bmp") {
    rc = vips_magicksave_buffer(image, &buffer, &length, "format", "bmp", nullptr);
  } else {
    rc = vips_image_write_to_buffer(image, std::string(suffix).c_str(), &buffer, &length, nullptr);
  }
  if (rc != 0) throw std::runtime_error(std::string("vips save: ") + vips_error_buffer());
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

VipsImage* load(std::string_view bytes) {
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  vips_error_clear();
  return image;
}

}  // namespace

std::string make_test_image(std::string_view suffix, int width, int height, int bands, ImageFill fill) {
  ready();
  VipsImage* image = make_pixels(width, height, bands, fill);
  std::string bytes = encode(image, suffix);
  g_object_unref(image);
  return bytes;
}

std::string make_test_image_with_corner(std::string_view suffix, int width, int height, ImageFill fill,
                                        std::vector<double> rgba) {
  ready();
  VipsImage* pixels = make_pixels(width, height, 4, fill);
  VipsImage* memory = vips_image_copy_memory(pixels);
  g_object_unref(pixels);
  if (!memory || vips_draw_rect(memory, rgba.data(), static_cast<int>(rgba.size()), 0, 0, 16, 16, "fill", TRUE, nullptr) != 0)
    throw std::runtime_error(std::string("vips draw: ") + vips_error_buffer());
  std::string bytes = encode(memory, suffix);
  g_object_unref(memory);
  return bytes;
}

std::string make_cmyk_test_jpeg(int width, int height, ImageFill fill) {
  ready();
  VipsImage* pixels = make_pixels(width, height, 3, fill);
  VipsImage* cmyk = nullptr;
  const int rc = vips_colourspace(pixels, &cmyk, VIPS_INTERPRETATION_CMYK, nullptr);
  g_object_unref(pixels);
  checked(rc, &cmyk);
  std::string bytes = encode(cmyk, ".jpg[Q=95]");
  g_object_unref(cmyk);
  return bytes;
}

std::pair<int, int> test_image_size(std::string_view bytes) {
  ready();
  VipsImage* image = load(bytes);
  if (!image) return {0, 0};
  std::pair<int, int> size{vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  return size;
}

std::vector<double> test_image_pixel(std::string_view bytes, int x, int y) {
  ready();
  VipsImage* image = load(bytes);
  if (!image) return {};
  double* values = nullptr;
  int n = 0;
  std::vector<double> out;
  if (vips_getpoint(image, &values, &n, x, y, nullptr) == 0) {
    out.assign(values, values + n);
    g_free(values);
  }
  vips_error_clear();
  g_object_unref(image);
  return out;
}

}  // namespace vq::test
