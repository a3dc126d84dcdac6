#pragma once
// Encoded pictures for image tests, made with the same image library the daemon uses, and
// reading back what the daemon produced.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::test {

enum class ImageFill { solid, noise };

// An image of `bands` 8-bit bands (3: RGB, 4: RGBA) encoded as `suffix` (".png", ".jpg", ".gif",
// ".webp", ".bmp"); solid images are mid grey with an opaque alpha, noise is random per band.
std::string make_test_image(std::string_view suffix, int width, int height, int bands, ImageFill fill);
// The same with its top-left 16x16 block set to the RGBA values `rgba`.
std::string make_test_image_with_corner(std::string_view suffix, int width, int height, ImageFill fill,
                                        std::vector<double> rgba);
// A JPEG stored as CMYK (the picture converted to CMYK first), as print workflows write them.
std::string make_cmyk_test_jpeg(int width, int height, ImageFill fill);
// (width, height) of an encoded image; (0, 0) when it does not decode.
std::pair<int, int> test_image_size(std::string_view bytes);
// The band values of one pixel of an encoded image; empty when it does not decode.
std::vector<double> test_image_pixel(std::string_view bytes, int x, int y);

}  // namespace vq::test
