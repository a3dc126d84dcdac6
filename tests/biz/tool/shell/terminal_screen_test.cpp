#include "biz/tool/shell/terminal_screen.hpp"

#include <gtest/gtest.h>

namespace vq::tool::shell {
namespace {

std::string screen_of(std::string_view bytes, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  TerminalScreen s(cols, rows);
  s.feed(bytes);
  return s.text();
}

TEST(TerminalScreen, RendersWhatATerminalWouldShow) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t cols;
    std::string text;
  };
  const Case cases[] = {
      {"colours leave no trace", "\x1b[1;31mred\x1b[0m plain", 80, "red plain"},
      {"title ended by BEL", "\x1b]0;title\x07shown", 80, "shown"},
      {"title ended by ESC \\ hides what follows", "\x1b]0;title\x1b\\hidden", 80, ""},
      {"long line wraps", "abcdefghijklmnopqrstuvwxyz", 20, "abcdefghijklmnopqrst\nuvwxyz"},
      {"carriage return overwrites the start", "hello world\rHEY", 80, "HEYlo world"},
      {"erase display 2 blanks everything", "one\ntwo\x1b[2J", 80, ""},
      {"erase line from the cursor", "abcdef\x1b[3D\x1b[K", 80, "abc"},
      {"a parameter may carry one plus sign", "abcdef\x1b[+3D\x1b[K", 80, "abc"},
      {"an overflowing parameter counts as 1", "abcdef\x1b[99999999999999999999D\x1b[K", 80, "abcde"},
      {"cursor position writes the first row", "x\ny\x1b[1;1HZ", 80, "Z\ny"},
      {"backspace", "ab\bc", 80, "ac"},
      {"tab to the next stop", "a\tb", 80, "a       b"},
      {"trailing white space of any kind goes", "done\xe3\x80\x80\xc2\xa0\n\xe3\x80\x80", 80, "done"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_of(c.bytes, c.cols), c.text) << c.name;
}

TEST(TerminalScreen, ShowsTheLastRowsOnly) {
  std::string bytes;
  for (int i = 1; i <= 30; ++i) bytes += "line " + std::to_string(i) + "\n";
  const std::string text = screen_of(bytes, 80, 24);
  EXPECT_EQ(text.substr(0, 7), "line 8\n");  // 23 lines and the empty row after the last line feed
  EXPECT_EQ(text.substr(text.size() - 7), "line 30");
}

TEST(TerminalScreen, CharacterSplitAcrossReadsArrivesIntact) {
  TerminalScreen s(80, 24);
  const std::string euro = "\xe2\x82\xac";
  s.feed(euro.substr(0, 2));
  s.feed(euro.substr(2) + "!");
  EXPECT_EQ(s.text(), euro + "!");
}

TEST(TerminalScreen, LogKeepsTheLastBytesAndRowsStayBounded) {
  TerminalScreen s(20, 5);
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 300; ++i) s.feed(chunk + "\n");
  EXPECT_EQ(s.log_text().size(), TerminalScreen::kLogLimit);
  EXPECT_TRUE(s.logs_truncated());
  EXPECT_EQ(s.total_bytes(), 300u * 1001u);
  // Huge cursor jumps do not grow the screen without bound.
  s.feed("\x1b[999999B\x1b[999999;1Hend");
  EXPECT_NE(s.text().find("end"), std::string::npos);
}

TEST(TerminalScreen, PromptTest) {
  for (const char* yes : {"Continue? ", "Overwrite [Y/n]", "root@box:~# ", "$", "Enter passphrase", "Password:",
                          "Do you want to continue", "name: "})
    EXPECT_TRUE(looks_like_prompt(yes)) << yes;
  for (const char* no : {"", "   ", "building 3/10", "done."}) EXPECT_FALSE(looks_like_prompt(no)) << no;
}

}  // namespace
}  // namespace vq::tool::shell
