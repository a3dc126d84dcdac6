#pragma once
// JSON text output in the daemon's one style: compact (no white space) by default or
// pretty with a two-space indent, non-ASCII characters written as UTF-8, only control
// characters, quotes and backslashes escaped, floats in their shortest round-trip form
// ("1.0", "0.1", "1e20", "1.5e-7"), non-finite floats as null.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::json {

class Writer {
 public:
  // indent 0 = compact; otherwise pretty with that many spaces per level.
  explicit Writer(int indent = 0) : indent_(indent) {}
  // A writer that keeps no text and only counts the bytes it would write (size()), so that a
  // large document can then be written into a buffer of its exact size.
  static Writer counting(int indent = 0) {
    Writer w(indent);
    w.counting_ = true;
    return w;
  }

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);
  // A generic value; object members come out in ascending byte order of their keys.
  void value(const nlohmann::json& v);

  void begin_object();
  void key(std::string_view k);  // followed by exactly one value
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const noexcept { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }
  // Bytes written (or counted) so far.
  std::size_t size() const noexcept { return counting_ ? counted_ : out_.size(); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void put(char c);
  void put(std::string_view s);
  void put_quoted(std::string_view s);

  std::string out_;
  bool counting_ = false;
  std::size_t counted_ = 0;
  int indent_;
  // Per open container: whether it already holds a value.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

// A generic value as text (compact, or pretty with `indent` spaces).
std::string dump(const nlohmann::json& v, int indent = 0);

// A value already written as compact JSON text, carried in a tree until the tree is written:
// a binary value of a subtype of its own (parsed text never holds binary values). Writing the
// tree copies the text in instead of writing the value again, so a large part that does not
// change between documents (a turn's tool definitions) is written once.
nlohmann::json prewritten(std::string_view json_text);
// The text of a prewritten value; none for any other value.
std::optional<std::string_view> prewritten_text(const nlohmann::json& v);
// Compact text exactly as nlohmann's dump() writes it (its number and escape forms; invalid
// UTF-8 throws as there), with prewritten values copied in.
std::string dump_compact(const nlohmann::json& v);
// The same, except that invalid UTF-8 is replaced (U+FFFD) as dump() with the replacing error
// handler writes it, instead of throwing.
std::string dump_compact_replacing(const nlohmann::json& v);
// About the bytes dump_compact writes for `v`, so that a large document is written into one
// buffer rather than copied through each doubling of a growing one.
std::size_t compact_size_hint(const nlohmann::json& v);
// The same, appended to `out`; and a string alone, as dump_compact writes it.
void append_compact(std::string& out, const nlohmann::json& v);
void append_compact_string(std::string& out, std::string_view text);
// Every prewritten value in `v` parsed back into a tree, for readers that look inside.
void expand_prewritten(nlohmann::json& v);

// A float the way the daemon prints it in texts and messages (see above); "NaN",
// "inf" and "-inf" for non-finite values.
std::string format_float(double v);

// A JSON string literal with its quotes.
void append_quoted(std::string& out, std::string_view s);

}  // namespace vq::json
