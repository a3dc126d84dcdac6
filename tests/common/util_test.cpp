#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "common/util/base64.hpp"
#include "common/util/compare.hpp"
#include "common/util/decimal.hpp"
#include "common/util/digest.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "common/util/words.hpp"

namespace vq {
namespace {

TEST(Ids, UuidFormsAndUniqueness) {
  const std::regex hyphenated("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::regex simple("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string a = uuid_v4(), b = uuid_v4_simple();
    ASSERT_TRUE(std::regex_match(a, hyphenated)) << a;
    ASSERT_TRUE(std::regex_match(b, simple)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 400u);

  const std::string mem = prefixed_id("mem_");
  EXPECT_TRUE(std::regex_match(mem, std::regex("^mem_[0-9a-f]{32}$"))) << mem;
  EXPECT_TRUE(std::regex_match("q_" + short_hex(12), std::regex("^q_[0-9a-f]{12}$")));
  EXPECT_EQ(short_hex(16).size(), 16u);
  EXPECT_EQ(short_hex(99).size(), 32u);
  EXPECT_EQ(random_bytes(24).size(), 24u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Digest, KnownVectors) {
  struct Case {
    std::string_view in, sha1, sha256, md5;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha1_hex(c.in), c.sha1) << c.in;
    EXPECT_EQ(sha256_hex(c.in), c.sha256) << c.in;
    EXPECT_EQ(md5_hex(c.in), c.md5) << c.in;
  }
  EXPECT_EQ(to_hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

TEST(Digest, Md5BlockMatchesTheWholeDigest) {
  // A message that fits one block after padding: the state after one step is the digest itself.
  for (std::string_view msg : {"", "abc", "The quick brown fox jumps over the lazy dog"}) {
    std::array<std::uint8_t, 64> block{};
    for (std::size_t i = 0; i < msg.size(); ++i) block[i] = static_cast<std::uint8_t>(msg[i]);
    block[msg.size()] = 0x80;
    const std::uint64_t bits = msg.size() * 8;
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    std::array<std::uint32_t, 4> state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md5_block(state, block);
    std::string bytes;
    for (auto w : state)
      for (int i = 0; i < 4; ++i) bytes += static_cast<char>(w >> (8 * i));
    EXPECT_EQ(to_hex(bytes), md5_hex(msg)) << msg;
  }
}

TEST(Base64, Rfc4648VectorsRoundTripInEveryVariant) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), plain);
    std::string bare(coded);
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    EXPECT_EQ(base64_encode(plain, Base64::standard_no_pad), bare);
    EXPECT_EQ(base64_decode(bare, Base64::standard_no_pad), plain);
  }
  const std::string_view odd("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(odd), "+/+/");
  EXPECT_EQ(base64_encode(odd, Base64::url_safe), "-_-_");
  EXPECT_EQ(base64_encode(odd.substr(0, 2), Base64::url_safe), "-_8=");
  EXPECT_EQ(base64_encode(odd.substr(0, 2), Base64::url_safe_no_pad), "-_8");
  EXPECT_EQ(base64_decode("-_8=", Base64::url_safe), odd.substr(0, 2));
  EXPECT_EQ(base64_decode("-_8", Base64::url_safe_no_pad), odd.substr(0, 2));

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (auto v : {Base64::standard, Base64::standard_no_pad, Base64::url_safe, Base64::url_safe_no_pad})
    EXPECT_EQ(base64_decode(base64_encode(all, v), v), all);
}

TEST(Base64, StrictDecoderRefuses) {
  const std::pair<std::string_view, Base64> refused[] = {
      {"Zg", Base64::standard},              // padding missing
      {"Zg=", Base64::standard},             // short padding
      {"Zg===", Base64::standard},           // too much padding
      {"Z===", Base64::standard},            // padding where data must be
      {"====", Base64::standard},
      {"Zm=v", Base64::standard},            // padding inside
      {"Zh==", Base64::standard},            // non-zero trailing bits
      {"Zm9=", Base64::standard},            // non-zero trailing bits
      {"Zm9v\n", Base64::standard},          // white space
      {" Zm9v", Base64::standard},
      {"Zm-v", Base64::standard},            // URL-safe character in the standard alphabet
      {"+/8=", Base64::url_safe},            // standard characters in the URL-safe alphabet
      {"Zg==", Base64::standard_no_pad},     // padding in a no-pad variant
      {"Z", Base64::standard_no_pad},        // impossible length
      {"Zm9vY", Base64::url_safe_no_pad},
      {"Zh", Base64::standard_no_pad},
      {std::string_view("Zm\0v", 4), Base64::standard},
  };
  for (const auto& [text, variant] : refused)
    EXPECT_EQ(base64_decode(text, variant), std::nullopt) << text << " variant " << int(variant);
}

TEST(Compare, ConstantTimeEquals) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("secret-token", "secret-token"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret-tokeN"));
  EXPECT_FALSE(constant_time_equals("secret", "secret-token"));
  EXPECT_FALSE(constant_time_equals("", "x"));
  EXPECT_FALSE(constant_time_equals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

class Time : public ::testing::Test {
 protected:
  // A fixed zone two hours east of UTC, without daylight saving.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(Time, FormatsUtcAndLocal) {
  EXPECT_EQ(format_rfc3339_utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_utc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_utc(1715000000123), "2024-05-06T12:53:20.123Z");
  EXPECT_EQ(format_rfc3339_local(1715000000123), "2024-05-06T14:53:20.123+02:00");
  EXPECT_EQ(local_date(from_unix_ms(21 * 3600 * 1000LL)), "1970-01-01");
  EXPECT_EQ(local_date(from_unix_ms(22 * 3600 * 1000LL)), "1970-01-02");
  EXPECT_EQ(local_day_number(from_unix_ms(22 * 3600 * 1000LL)), 1);
  EXPECT_EQ(to_unix_ms(from_unix_ms(-1234567)), -1234567);
  const auto now = unix_ms();
  EXPECT_GT(now, 1700000000000);
}

TEST(TimeParse, Rfc3339) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"2024-05-06T12:53:20.123Z", 1715000000123},
      {"2024-05-06t12:53:20.123z", 1715000000123},
      {"2024-05-06 12:53:20Z", 1715000000000},
      {"2024-05-06T14:53:20.123+02:00", 1715000000123},
      {"2024-05-06T10:23:20.1239-02:30", 1715000000123},  // extra digits truncated
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-06T24:00:00Z", std::nullopt},
      {"2024-05-06T12:53:20", std::nullopt},
      {"2024-05-06T12:53:20.Z", std::nullopt},
      {"2024-05-06T12:53:20+0200", std::nullopt},
      {"2024-05-06T12:53:20Zjunk", std::nullopt},
      {"2024-5-06T12:53:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
  for (std::int64_t ms : {0LL, -1LL, 1715000000123LL, 4102444800999LL})
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(ms)), ms);
}

TEST(Unicode, LowerCasingIsFull) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HeLLo World", "hello world"},
      {"İ", "i\xCC\x87"},
      {"ẞ", "ß"},
      {"ÀÉÎ", "àéî"},
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},  // final sigma at word ends
      {"ǅ", "ǆ"},
      {"中文ABC", "中文abc"},
      {"A\xFF", "a\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
}

TEST(Unicode, ScalarProperties) {
  struct Case {
    char32_t c;
    bool alpha, alnum, space;
  };
  const Case cases[] = {
      {U'a', true, true, false},       {U'Z', true, true, false},       {U'7', false, true, false},
      {U'_', false, false, false},     {U'-', false, false, false},     {U'中', true, true, false},
      {U'٣', false, true, false},      {U'½', false, true, false},      {U'Ⅻ', true, true, false},
      {U'é', true, true, false},       {U'😀', false, false, false},    {U' ', false, false, true},
      {U'\u3000', false, false, true}, {U'\u00A0', false, false, true}, {U'\u200B', false, false, false},
      {U'\u0085', false, false, true}, {U'\u2029', false, false, true}, {U'\t', false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alpha) << std::hex << uint32_t(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum) << std::hex << uint32_t(c.c);
    EXPECT_EQ(is_white_space(c.c), c.space) << std::hex << uint32_t(c.c);
  }
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  struct Case {
    std::string_view in, both, start, end;
  };
  const Case cases[] = {
      {"  x y \t\n", "x y", "x y \t\n", "  x y"},
      {"\u3000\u00A0x\u2029\u0085", "x", "x\u2029\u0085", "\u3000\u00A0x"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},                                   // ill-formed bytes stop trimming
      {"\xE3\x80 ", "\xE3\x80", "\xE3\x80 ", "\xE3\x80"},
      {"   ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

TEST(Unicode, SplitWhiteSpaceUsesWhiteSpaceProperty) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  a \t bc\n"), (Words{"a", "bc"}));
  EXPECT_EQ(split_white_space("\u53ef\u7075\u3000\u89c6\u9891\u00A0x"), (Words{"\u53ef\u7075", "\u89c6\u9891", "x"}));
  EXPECT_EQ(split_white_space("a\u200Bb \xFF"), (Words{"a\u200Bb", "\xFF"}));
  EXPECT_TRUE(split_white_space(" \u3000 ").empty());
}

TEST(Unicode, LossyDecodingReplacesMaximalSubparts) {
  const std::string_view R = "\xEF\xBF\xBD";
  const std::pair<std::string_view, std::string> cases[] = {
      {"héllo😀", "héllo😀"},
      {"a\xFF" "b", "a" + std::string(R) + "b"},
      {"Hello \xF0\x90\x80World", "Hello " + std::string(R) + "World"},  // truncated 4-byte form: one mark
      {"\xE0\x80\x80", std::string(R) + std::string(R) + std::string(R)},  // overlong: one per byte
      {"\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R)},  // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + std::string(R) + std::string(R) + std::string(R)},
      {"\xC0\xAF", std::string(R) + std::string(R)},
      {"\xE2\x82" "A", std::string(R) + "A"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", std::string(R) + "😀"},
      {"\x80\x80", std::string(R) + std::string(R)},
      {"\xE2\x82", std::string(R)},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// Text checked in pieces is judged as the whole is, wherever the pieces are cut (inside a
// sequence too), and a sequence left unfinished at the end is not well-formed.
TEST(Unicode, CheckingInPiecesJudgesTheWhole) {
  const std::string_view texts[] = {"héllo😀中", "a\xFF" "b", "\xF0\x9F\x98", "\xE2\x82" "A", "\xED\xA0\x80",
                                    "\xC0\xAF", "中\xE4\xB8", "😀😀", "\x80", ""};
  for (const std::string_view text : texts) {
    for (std::size_t first = 0; first <= text.size(); ++first) {
      for (std::size_t second = first; second <= text.size(); ++second) {
        Utf8Check check;
        check.feed(text.substr(0, first));
        check.feed(text.substr(first, second - first));
        check.feed(text.substr(second));
        EXPECT_EQ(check.valid(), is_valid_utf8(text)) << text << " cut at " << first << ", " << second;
      }
    }
  }
}

TEST(Unicode, CountingAndTruncation) {
  const std::string_view s = "héllo😀中";
  EXPECT_EQ(char_count(s), 7u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(truncate_chars(s, 0), "");
  EXPECT_EQ(truncate_chars(s, 2), "hé");
  EXPECT_EQ(truncate_chars(s, 6), "héllo😀");
  EXPECT_EQ(truncate_chars(s, 7), s);
  EXPECT_EQ(truncate_chars(s, 100), s);
  std::string out;
  for (char32_t c : {U'a', U'é', U'中', U'😀'}) append_utf8(out, c);
  EXPECT_EQ(out, "aé中😀");
}

}  // namespace
}  // namespace vq

namespace vq {
TEST(UnsignedDecimal, OnePlusSignDigitsOnlyAndSixtyFourBits) {
  struct Row {
    const char* text;
    bool written;
    std::optional<std::uint64_t> value;
  };
  const Row rows[] = {
      {"42", true, 42},
      {"+42", true, 42},
      {"007", true, 7},
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"+18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", true, std::nullopt},  // written so, but past 64 bits
      {"99999999999999999999999", true, std::nullopt},
      {"", false, std::nullopt},
      {"+", false, std::nullopt},
      {"++4", false, std::nullopt},
      {"+-4", false, std::nullopt},
      {"-4", false, std::nullopt},
      {" 4", false, std::nullopt},
      {"4 ", false, std::nullopt},
      {"4.0", false, std::nullopt},
      {"0x10", false, std::nullopt},
      {"\xd9\xa3", false, std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_unsigned_decimal(row.text), row.written) << row.text;
    EXPECT_EQ(parse_unsigned_decimal(row.text), row.value) << row.text;
  }
}
}  // namespace vq
