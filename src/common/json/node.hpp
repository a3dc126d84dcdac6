#pragma once
// A parsed JSON document that keeps what a strict record reader needs and a generic
// value forgets: every member of an object in document order (repeated keys included),
// integers apart from floats, and where each value sits in the text. Record readers
// (strict.hpp) report their errors with those positions, in the words users know from
// the daemon's JSON reader.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vq::json {

// A place in JSON text: line counted from 1, column = bytes since the line start up to
// and including the byte in question. Line 0 means "no position" (a value that did not
// come from text).
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const noexcept { return line != 0; }
  friend bool operator==(Pos, Pos) = default;
};

// A reading error. what() is the message followed by " at line L column C" when the
// position is known.
class Error : public std::runtime_error {
 public:
  Error(std::string message, Pos pos);
  const std::string& message() const noexcept { return message_; }
  Pos pos() const noexcept { return pos_; }
  // The same error placed elsewhere (or nowhere, with Pos{}).
  Error at(Pos pos) const { return Error(message_, pos); }

 private:
  std::string message_;
  Pos pos_;
};

enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

class Node {
 public:
  Node() = default;
  static Node null(Pos begin = {}, Pos end = {});
  static Node boolean(bool v, Pos begin = {}, Pos end = {});
  static Node unsigned_int(std::uint64_t v, Pos begin = {}, Pos end = {});
  static Node signed_int(std::int64_t v, Pos begin = {}, Pos end = {});  // negative values
  static Node floating(double v, Pos begin = {}, Pos end = {});
  static Node string(std::string v, Pos begin = {}, Pos end = {});
  static Node array(std::vector<Node> items, Pos begin = {}, Pos end = {});
  static Node object(std::vector<Member> members, Pos begin = {}, Pos end = {});

  // A generic value as a node without positions (objects have unique keys already).
  static Node from_value(const nlohmann::json& value);

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }
  bool is_number() const noexcept {
    return type() == Type::Unsigned || type() == Type::Signed || type() == Type::Float;
  }

  // Each reads its own type; another type reads as zero, false or empty.
  bool as_bool() const noexcept { return get_or<bool>(); }
  std::uint64_t as_unsigned() const noexcept { return get_or<std::uint64_t>(); }
  std::int64_t as_signed() const noexcept { return get_or<std::int64_t>(); }
  double as_float() const noexcept { return get_or<double>(); }
  const std::string& str() const noexcept;
  const std::vector<Node>& items() const noexcept;
  const std::vector<Member>& members() const noexcept;
  // The first member with this key, or null.
  const Node* find(std::string_view key) const noexcept;

  // Where the value starts (the position just before its first byte, as the daemon's
  // reader reports a container of the wrong type) and where it ends (after its last byte).
  Pos begin() const noexcept { return begin_; }
  Pos end() const noexcept { return end_; }
  // Position of the value's first byte, used for "trailing characters" in arrays.
  Pos first_byte() const noexcept {
    return begin_.known() ? Pos{begin_.line, begin_.column + 1} : Pos{};
  }
  bool from_text() const noexcept { return end_.known(); }

  // The generic value. A key repeated in an object keeps its last value, like any
  // generic JSON map.
  nlohmann::json to_value() const;
  void to_value(nlohmann::json& out) const;
  // The same, taking the node's texts instead of copying them.
  nlohmann::json into_value() &&;

 private:
  static void move_into(nlohmann::json& out, Node& n);
  template <class T>
  T get_or() const noexcept {
    const T* v = std::get_if<T>(&data_);
    return v ? *v : T{};
  }

  // One alternative per Type, in its order, so that a node of any kind takes 56 bytes: a text of
  // many small values costs little more than the values themselves.
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            std::vector<Node>, std::vector<Member>>;
  Pos begin_{};
  Pos end_{};
  Data data_{};
};

struct Member {
  std::string key;
  Pos key_end;  // after the key's closing quote
  Node value;
};

// Parses one JSON value that fills the whole text (white space around it allowed).
// Throws Error with the reader's standard texts: "EOF while parsing a value",
// "expected `,` or `}`", "trailing characters", "invalid number", ... with positions.
// Nesting deeper than 127 is refused ("recursion limit exceeded"), and so is a text of more
// values than kMaxValues ("too many values"; read.hpp).
Node parse(std::string_view text);

// Parses text into a generic value with the same syntax rules and errors.
nlohmann::json parse_value(std::string_view text);

// Where byte offset `index` lies in `text`, as the reader counts it.
Pos position_of(std::string_view text, std::size_t index) noexcept;

}  // namespace vq::json
