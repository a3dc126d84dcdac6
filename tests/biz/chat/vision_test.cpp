// Images on their way to a model: recognised by their first bytes, decoded whole, small web
// formats passed unchanged, everything else shrunk into a JPEG within the payload limit, and
// broken or hostile files refused without harm.
#include <gtest/gtest.h>

#include <string>

#include <zlib.h>

#include "biz/chat/vision.hpp"
#include "support/test_images.hpp"

namespace vq::chat {
namespace {

using test::ImageFill;

TEST(ImageSniff, RecognisesTheFiveKindsByTheirFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<ImageKind> kind;
  };
  const std::string riff = std::string("RIFF") + std::string(4, '\0') + "WEBPVP8 ";
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", ImageKind::png},
      {"\xff\xd8\xff\xe0", ImageKind::jpeg},
      {riff, ImageKind::webp},
      {riff.substr(0, 11), std::nullopt},  // a WebP header needs more than 11 bytes
      {"GIF89a...", ImageKind::gif},
      {"GIF87a...", ImageKind::gif},
      {"BM" + std::string(13, '\0'), ImageKind::bmp},
      {"BM" + std::string(12, '\0'), std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_format(c.bytes), c.kind) << c.bytes.size();
}

TEST(ImageSniff, ScalesTheShorterSideRoundingHalfUp) {
  EXPECT_EQ(scale_to_longest_side(2048, 4000, 3000), 1536u);
  EXPECT_EQ(scale_to_longest_side(2048, 3000, 3000), 2048u);
  EXPECT_EQ(scale_to_longest_side(768, 30000, 1), 1u);  // at least one pixel
  EXPECT_EQ(scale_to_longest_side(3, 4, 2), 2u);        // 1.5 rounds up
}

TEST(ImagePreparation, RefusesWhatIsNotAWholeDecodableImage) {
  const std::string png = test::make_test_image(".png", 64, 48, 3, ImageFill::noise);
  const std::string jpeg = test::make_test_image(".jpg", 64, 48, 3, ImageFill::noise);
  // A 30000 x 30000 PNG header: refused from its header, before any pixel is decoded.
  std::string bomb = test::make_test_image(".png", 1, 1, 3, ImageFill::solid);
  bomb[16] = 0, bomb[17] = 0, bomb[18] = 0x75, bomb[19] = 0x30;  // width 30000
  bomb[20] = 0, bomb[21] = 0, bomb[22] = 0x75, bomb[23] = 0x30;  // height 30000
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(bomb.data() + 12), 17);
  for (int i = 0; i < 4; ++i) bomb[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  const std::string cases[] = {
      "ten bytes!",
      png.substr(0, png.size() / 2),   // truncated PNG
      jpeg.substr(0, jpeg.size() / 2),  // truncated JPEG
      std::string("GIF89a") + std::string(40, '\x01'),
      "BM" + std::string(60, '\x7f'),  // a BMP header that claims a huge picture
      bomb,
  };
  for (const auto& bytes : cases) EXPECT_FALSE(prepare_image_for_model(bytes)) << bytes.size();
}

TEST(ImagePreparation, SmallWebFormatsPassUnchangedWithTheirOwnMediaType) {
  struct Case {
    const char* suffix;
    const char* media_type;
  };
  for (const Case c : {Case{".png", "image/png"}, Case{".jpg", "image/jpeg"}, Case{".webp", "image/webp"}}) {
    const std::string bytes = test::make_test_image(c.suffix, 4000, 3000, 3, ImageFill::solid);
    ASSERT_LE(bytes.size(), kModelImageMaxBytes);
    auto prepared = prepare_image_for_model(bytes);
    ASSERT_TRUE(prepared) << c.suffix;
    EXPECT_EQ(prepared->bytes, bytes);
    EXPECT_EQ(prepared->media_type, c.media_type);
    EXPECT_FALSE(prepared->transcode);
  }
}

TEST(ImagePreparation, LargeOrOtherFormatsBecomeAJpegWithinTheLimit) {
  struct Case {
    std::string bytes;
    ImageTranscode expected;
  };
  const Case cases[] = {
      // Too many bytes: the first step of the ladder, longest side 2048.
      {test::make_test_image(".png", 4000, 3000, 3, ImageFill::noise), {2048, 1536, 85}},
      // GIF and BMP are always transcoded; a portrait within 2048 keeps its size.
      {test::make_test_image(".gif", 900, 1800, 3, ImageFill::solid), {900, 1800, 85}},
      {test::make_test_image(".bmp", 300, 200, 3, ImageFill::solid), {300, 200, 85}},
      {test::make_test_image(".png", 3000, 3000, 3, ImageFill::noise), {2048, 2048, 85}},
      {test::make_test_image(".webp[lossless]", 2100, 1400, 3, ImageFill::noise), {2048, 1365, 85}},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_image_for_model(c.bytes);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->media_type, "image/jpeg");
    EXPECT_EQ(prepared->transcode, c.expected);
    EXPECT_LE(prepared->bytes.size(), kModelImageMaxBytes);
    EXPECT_EQ(sniff_image_format(prepared->bytes), ImageKind::jpeg);
    EXPECT_EQ(test::test_image_size(prepared->bytes),
              (std::pair<int, int>(static_cast<int>(c.expected.width), static_cast<int>(c.expected.height))));
  }
}

TEST(ImagePreparation, LargeJpegsOfEveryLayoutBecomeRightSizedRgbJpegs) {
  // All above the payload limit. Some are shrunk in the decoder first (by 1/4, by 1/2 with odd
  // sides), CMYK ones take the colour-managed way; each ends at the ladder's size.
  struct Case {
    const char* name;
    std::string bytes;
    ImageTranscode expected;
  };
  const Case cases[] = {
      {"baseline", test::make_test_image(".jpg[Q=95]", 2400, 1800, 3, ImageFill::noise), {2048, 1536, 85}},
      {"progressive", test::make_test_image(".jpg[Q=95,interlace]", 2400, 1800, 3, ImageFill::noise),
       {2048, 1536, 85}},
      {"grey", test::make_test_image(".jpg[Q=95]", 4000, 1200, 1, ImageFill::noise), {2048, 614, 85}},
      {"cmyk", test::make_cmyk_test_jpeg(2400, 1600, ImageFill::noise), {2048, 1365, 85}},
      {"quarter size in the decoder", test::make_test_image(".jpg[Q=95]", 8192, 600, 3, ImageFill::noise),
       {2048, 150, 85}},
      {"half size in the decoder", test::make_test_image(".jpg[Q=95]", 4101, 1001, 3, ImageFill::noise),
       {2048, scale_to_longest_side(2048, 4101, 1001), 85}},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.bytes.size(), kModelImageMaxBytes) << c.name;
    auto prepared = prepare_image_for_model(c.bytes);
    ASSERT_TRUE(prepared) << c.name;
    EXPECT_EQ(prepared->media_type, "image/jpeg") << c.name;
    EXPECT_EQ(prepared->transcode, c.expected) << c.name;
    EXPECT_EQ(test::test_image_size(prepared->bytes),
              (std::pair<int, int>(static_cast<int>(c.expected.width), static_cast<int>(c.expected.height))))
        << c.name;
    EXPECT_EQ(test::test_image_pixel(prepared->bytes, 10, 10).size(), 3u) << c.name;  // RGB, grey and CMYK alike
  }
}

TEST(ImagePreparation, LargeJpegKeepsItsColoursInPlace) {
  const std::string jpeg = test::make_test_image_with_corner(".jpg[Q=95]", 2400, 1800, ImageFill::noise, {255, 0, 0, 255});
  ASSERT_GT(jpeg.size(), kModelImageMaxBytes);
  auto prepared = prepare_image_for_model(jpeg);
  ASSERT_TRUE(prepared);
  // The red 16 x 16 corner becomes about 14 x 14 pixels, still red.
  const auto pixel = test::test_image_pixel(prepared->bytes, 5, 5);
  ASSERT_EQ(pixel.size(), 3u);
  EXPECT_GT(pixel[0], 200.0);
  EXPECT_LT(pixel[1], 60.0);
  EXPECT_LT(pixel[2], 60.0);
}

TEST(ImagePreparation, LargeImagesCutShortAreRefusedDamagedButWholeJpegsStillPass) {
  // Above the payload limit even when cut, so every case goes the transcoding way.
  const std::string jpeg = test::make_test_image(".jpg[Q=95]", 2400, 1800, 3, ImageFill::noise);
  const std::string png = test::make_test_image(".png", 1600, 1200, 3, ImageFill::noise);
  ASSERT_GT(jpeg.size() * 9 / 10, kModelImageMaxBytes);
  ASSERT_GT(png.size() * 9 / 10, kModelImageMaxBytes);
  // Zeroed bytes mid-stream garble some blocks but cannot make a marker: the file stays whole.
  std::string damaged = jpeg;
  for (std::size_t i = 0; i < 8; ++i) damaged[damaged.size() / 2 + i] = '\0';
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"JPEG cut at 90%", jpeg.substr(0, jpeg.size() * 9 / 10), false},
      {"damaged JPEG", damaged, true},
      {"PNG cut at 90%", png.substr(0, png.size() * 9 / 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_image_for_model(c.bytes).has_value(), c.accepted) << c.name;
}

TEST(ImagePreparation, TransparencyBecomesWhite) {
  // Noise keeps the PNG above the limit, so it is flattened and transcoded.
  const std::string png = test::make_test_image_with_corner(".png", 1100, 1100, ImageFill::noise, {255, 0, 0, 0});
  ASSERT_GT(png.size(), kModelImageMaxBytes);
  auto prepared = prepare_image_for_model(png);
  ASSERT_TRUE(prepared);
  const auto pixel = test::test_image_pixel(prepared->bytes, 4, 4);
  ASSERT_EQ(pixel.size(), 3u);
  for (double channel : pixel) EXPECT_GE(channel, 245.0);
}

}  // namespace
}  // namespace vq::chat
