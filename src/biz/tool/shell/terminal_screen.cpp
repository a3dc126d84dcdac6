#include "biz/tool/shell/terminal_screen.hpp"

#include <algorithm>
#include <charconv>

#include "common/util/decimal.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool::shell {
namespace {

// Length of the UTF-8 sequence starting with `b`, 0 for a byte that cannot start one.
int sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

std::size_t read_number(std::string_view p, bool& ok) {
  const auto v = parse_unsigned_decimal(trim(p));
  ok = v.has_value();
  return ok ? static_cast<std::size_t>(*v) : 0;
}

}  // namespace

TerminalScreen::TerminalScreen(std::uint16_t cols, std::uint16_t rows) : cols_(cols), rows_(rows) {
  lines_.emplace_back(cols_, U' ');
}

void TerminalScreen::ensure_row(std::size_t r) {
  // The list only grows, but never past kMaxRows: the oldest rows go and the cursor follows.
  r = std::min(r, row_ + kMaxRows);
  while (lines_.size() <= r) lines_.emplace_back(cols_, U' ');
  if (lines_.size() > kMaxRows) {
    const std::size_t drop = lines_.size() - kMaxRows;
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(drop));
    row_ = row_ >= drop ? row_ - drop : 0;
  }
  if (row_ >= lines_.size()) row_ = lines_.size() - 1;
}

void TerminalScreen::blank(std::size_t row, std::size_t from, std::size_t to) {
  if (row >= lines_.size()) return;
  auto& l = lines_[row];
  for (std::size_t i = from; i < to && i < l.size(); ++i) l[i] = U' ';
}

void TerminalScreen::feed(std::string_view bytes) {
  total_ = total_ + bytes.size() < total_ ? UINT64_MAX : total_ + bytes.size();
  log_.append(bytes);
  if (log_.size() > kLogLimit) log_.erase(0, log_.size() - kLogLimit);
  pending_.append(bytes);
  std::size_t i = 0;
  while (i < pending_.size()) {
    const auto b = static_cast<unsigned char>(pending_[i]);
    const int len = sequence_length(b);
    if (len == 0) {
      put(0xFFFD);
      ++i;
      continue;
    }
    if (i + static_cast<std::size_t>(len) > pending_.size()) {
      // Incomplete at the end: wait for the rest while what is there can still become valid.
      bool prefix_ok = true;
      for (std::size_t k = i + 1; k < pending_.size(); ++k)
        prefix_ok = prefix_ok && (static_cast<unsigned char>(pending_[k]) & 0xC0) == 0x80;
      if (prefix_ok) break;
      put(0xFFFD);
      ++i;
      continue;
    }
    const std::string_view seq(pending_.data() + i, static_cast<std::size_t>(len));
    if (!is_valid_utf8(seq)) {
      put(0xFFFD);
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(seq[static_cast<std::size_t>(k)]) & 0x3F);
    put(c);
    i += static_cast<std::size_t>(len);
  }
  pending_.erase(0, i);
}

void TerminalScreen::put(char32_t c) {
  switch (state_) {
    case State::normal:
      if (c == 8) {
        if (col_ > 0) --col_;
      } else if (c == 9) {
        col_ = (col_ & ~std::size_t{7}) + 8;
      } else if (c == 10) {
        ++row_;
        col_ = 0;
        ensure_row(row_);
      } else if (c == 13) {
        col_ = 0;
      } else if (c == 27) {
        state_ = State::escape;
      } else if (c < 32 || c == 127) {
      } else {
        if (col_ >= cols_) {
          col_ = 0;
          ++row_;
          ensure_row(row_);
        }
        ensure_row(row_);
        lines_[row_][col_] = c;
        ++col_;
      }
      return;
    case State::escape:
      if (c == '[') {
        state_ = State::csi;
        params_.clear();
      } else if (c == ']') {
        state_ = State::osc;
      } else {
        state_ = State::normal;
      }
      return;
    case State::csi:
      if (c >= '@' && c <= '~') {
        state_ = State::normal;
        execute_csi(c);
      } else if (params_.size() < 256) {
        append_utf8(params_, c);
      }
      return;
    case State::osc:
      if (c == 7) state_ = State::normal;
      return;
  }
}

void TerminalScreen::execute_csi(char32_t f) {
  std::string_view p = params_;
  while (p.starts_with("?")) p.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto semi = p.find(';', start);
    parts.push_back(p.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto n = [&](std::size_t i) -> std::size_t {
    if (i >= parts.size()) return 1;
    bool ok = false;
    const std::size_t v = read_number(parts[i], ok);
    return ok && v != 0 ? std::min<std::size_t>(v, 1'000'000) : 1;
  };
  auto mode = [&]() -> std::size_t {
    bool ok = false;
    return parts.empty() ? 0 : read_number(parts[0], ok);
  };
  const std::size_t edge = std::min<std::size_t>(col_, cols_ > 0 ? cols_ - 1 : 0);
  switch (f) {
    case 'A': row_ = row_ >= n(0) ? row_ - n(0) : 0; break;
    case 'B': row_ += std::min(n(0), kMaxRows); ensure_row(row_); break;
    case 'C': col_ += n(0); break;
    case 'D': col_ = col_ >= n(0) ? col_ - n(0) : 0; break;
    case 'G': col_ = n(0) - 1; break;
    case 'H':
    case 'f':
      row_ = std::min(n(0) - 1, kMaxRows);
      col_ = n(1) - 1;
      ensure_row(row_);
      break;
    case 'd': row_ = std::min(n(0) - 1, kMaxRows); ensure_row(row_); break;
    case 'J': {
      const std::size_t m = mode();
      if (m == 1) {
        for (std::size_t r = 0; r < row_ && r < lines_.size(); ++r) blank(r, 0, cols_);
        ensure_row(row_);
        blank(row_, 0, edge + 1);
      } else if (m == 2) {
        for (std::size_t r = 0; r < lines_.size(); ++r) blank(r, 0, cols_);
      } else {
        ensure_row(row_);
        blank(row_, edge, cols_);
        for (std::size_t r = row_ + 1; r < lines_.size(); ++r) blank(r, 0, cols_);
      }
      break;
    }
    case 'K': {
      ensure_row(row_);
      const std::size_t m = mode();
      if (m == 1) blank(row_, 0, edge + 1);
      else if (m == 2) blank(row_, 0, cols_);
      else blank(row_, edge, cols_);
      break;
    }
    default: break;
  }
}

void TerminalScreen::resize(std::uint16_t cols, std::uint16_t rows) {
  cols_ = cols;
  rows_ = rows;
  for (auto& l : lines_) l.resize(cols_, U' ');
  ensure_row(row_);
}

std::string TerminalScreen::text() const {
  const std::size_t first = lines_.size() > rows_ ? lines_.size() - rows_ : 0;
  std::string out;
  for (std::size_t r = first; r < lines_.size(); ++r) {
    std::string line;
    for (char32_t c : lines_[r]) append_utf8(line, c);
    line.resize(trim_end(line).size());  // trailing white space of any kind (U+3000 included)
    if (r > first) out += '\n';
    out += line;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string TerminalScreen::log_text() const { return utf8_lossy(log_); }

bool looks_like_prompt(std::string_view raw) {
  const std::string_view t = trim(raw);
  if (t.empty()) return false;
  const std::string l = to_lower(t);
  if (l.ends_with("?") || l.ends_with(":")) return true;
  for (const char* m : {"[y/n]", "(y/n)", "[yes/no]", "(yes/no)", "password:", "passphrase:", "choice:", "enter "})
    if (l.find(m) != std::string::npos) return true;
  if (l.ends_with("continue") || l.ends_with("authorize")) return true;
  const char last = t.back();
  return last == '#' || last == '$' || last == '>';
}

}  // namespace vq::tool::shell
