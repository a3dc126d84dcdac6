#pragma once
// A minimal terminal: rows of cells that only grow (kept to the last kMaxRows), a cursor, and
// enough of the escape-sequence grammar to keep colours, titles and cursor moves out of the
// text. Also the raw log of what was read (its last 256 KiB) and the prompt test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::tool::shell {

class TerminalScreen {
 public:
  static constexpr std::size_t kMaxRows = 2000;
  static constexpr std::size_t kLogLimit = 262144;

  TerminalScreen(std::uint16_t cols, std::uint16_t rows);
  // Raw output bytes as read; an incomplete UTF-8 sequence at the end waits for the next read.
  void feed(std::string_view bytes);
  void resize(std::uint16_t cols, std::uint16_t rows);
  // The last `rows` rows, trailing blanks and trailing line feeds removed.
  std::string text() const;
  std::string log_text() const;
  bool logs_truncated() const { return total_ > log_.size(); }
  std::uint64_t total_bytes() const { return total_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }

 private:
  enum class State { normal, escape, csi, osc };
  void put(char32_t c);
  void execute_csi(char32_t final_char);
  void ensure_row(std::size_t r);
  void blank(std::size_t row, std::size_t from, std::size_t to);

  std::uint16_t cols_, rows_;
  std::vector<std::u32string> lines_;
  std::size_t row_ = 0, col_ = 0;
  State state_ = State::normal;
  std::string params_;
  std::string pending_;
  std::string log_;
  std::uint64_t total_ = 0;
};

// True when the line reads like a program waiting for input.
bool looks_like_prompt(std::string_view line);

}  // namespace vq::tool::shell
