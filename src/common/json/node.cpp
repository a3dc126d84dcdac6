#include "common/json/node.hpp"
#include "common/json/read.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace vq::json {

namespace {

std::string with_position(const std::string& message, Pos pos) {
  if (!pos.known()) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// Validates UTF-8 the way Rust's str::from_utf8 does (no surrogates, no overlongs).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += extra + 1;
  }
  return true;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Recursive-descent reader that mirrors the daemon's reference JSON reader: the same
// error texts at the same places. `index_` is the next byte to read; `line_` and
// `line_start_` describe the line that `index_` is on (newlines only occur in white
// space outside strings, so they are tracked while skipping it).
//
// What it reads goes straight into a builder (a node tree or a generic value), so no
// intermediate tree is held beside the result. Every value and every object key counts
// against kMaxValues: a text of many small values is refused before it can build a tree many
// times its own size.
template <class Builder>
class Parser {
 public:
  using Value = typename Builder::Value;
  Parser(std::string_view text, Builder& builder) : text_(text), b_(builder) {}

  Value document() {
    Value v = value(kMaxDepth);
    if (skip_ws()) fail_peek("trailing characters");
    return v;
  }

 private:
  std::string_view text_;
  Builder& b_;
  std::size_t index_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t values_ = 0;

  Pos pos() const {
    return Pos{line_, static_cast<std::uint32_t>(index_ - line_start_)};
  }
  Pos peek_pos() const {
    // The peeked byte is never a newline, except at the end of text.
    std::size_t i = index_ + 1 > text_.size() ? text_.size() : index_ + 1;
    return position_of(text_, i);
  }
  [[noreturn]] void fail(const char* msg) const { throw Error(msg, position_of(text_, index_)); }
  [[noreturn]] void fail_peek(const char* msg) const { throw Error(msg, peek_pos()); }
  // Called at the first byte of each value and key.
  void count_value() {
    if (++values_ > kMaxValues) fail_peek("too many values");
  }

  // Skips white space; returns true when a byte follows.
  bool skip_ws() {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c == '\n') {
        ++index_;
        ++line_;
        line_start_ = index_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++index_;
      } else {
        return true;
      }
    }
    return false;
  }
  char peek() const { return text_[index_]; }

  Value value(int depth) {
    if (!skip_ws()) fail_peek("EOF while parsing a value");
    Pos begin = pos();
    char c = peek();
    if (c == '[' || c == '{') {
      if (depth - 1 == 0) fail_peek("recursion limit exceeded");
    }
    count_value();
    switch (c) {
      case 'n':
        ++index_;
        ident("ull");
        return b_.null(begin, pos());
      case 't':
        ++index_;
        ident("rue");
        return b_.boolean(true, begin, pos());
      case 'f':
        ++index_;
        ident("alse");
        return b_.boolean(false, begin, pos());
      case '"': {
        ++index_;
        std::string s = string_body();
        return b_.string(std::move(s), begin, pos());
      }
      case '[':
        return array(depth - 1, begin);
      case '{':
        return object(depth - 1, begin);
      case '-':
        ++index_;
        return number(false, begin);
      default:
        if (c >= '0' && c <= '9') return number(true, begin);
        fail_peek("expected value");
    }
  }

  void ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (index_ >= text_.size()) fail("EOF while parsing a value");
      char c = text_[index_++];
      if (c != *p) fail("expected ident");
    }
  }

  Value array(int depth, Pos begin) {
    ++index_;
    typename Builder::Array items = b_.new_array();
    bool first = true;
    while (true) {
      if (!skip_ws()) fail_peek("EOF while parsing a list");
      char c = peek();
      if (c == ']') break;
      if (!first) {
        if (c != ',') fail_peek("expected `,` or `]`");
        ++index_;
        if (!skip_ws()) fail_peek("EOF while parsing a value");
        if (peek() == ']') fail_peek("trailing comma");
      }
      first = false;
      b_.push(items, value(depth));
    }
    ++index_;
    return b_.finish_array(std::move(items), begin, pos());
  }

  Value object(int depth, Pos begin) {
    ++index_;
    typename Builder::Object members = b_.new_object();
    bool first = true;
    while (true) {
      if (!skip_ws()) fail_peek("EOF while parsing an object");
      char c = peek();
      if (c == '}') break;
      if (first) {
        if (c != '"') fail_peek("key must be a string");
      } else {
        if (c != ',') fail_peek("expected `,` or `}`");
        ++index_;
        if (!skip_ws()) fail_peek("EOF while parsing a value");
        c = peek();
        if (c == '}') fail_peek("trailing comma");
        if (c != '"') fail_peek("key must be a string");
      }
      first = false;
      count_value();
      ++index_;
      std::string key = string_body();
      const Pos key_end = pos();
      if (!skip_ws()) fail_peek("EOF while parsing an object");
      if (peek() != ':') fail_peek("expected `:`");
      ++index_;
      b_.add(members, std::move(key), key_end, value(depth));
    }
    ++index_;
    return b_.finish_object(std::move(members), begin, pos());
  }

  // After the opening quote; consumes the closing quote.
  std::string string_body() {
    std::string out;
    std::size_t run = index_;
    bool sized = false;
    while (true) {
      if (index_ >= text_.size()) fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"') {
        out.append(text_.data() + run, index_ - run);
        ++index_;
        break;
      }
      if (c == '\\') {
        // A text with escapes is appended piece by piece: it is sized once, by where it seems to
        // end (its escapes only shorten it), rather than grown through doublings.
        if (!sized) {
          sized = true;
          std::size_t k = index_;
          while (k < text_.size() && text_[k] != '"') k += text_[k] == '\\' ? 2 : 1;
          out.reserve(std::min(k, text_.size()) - run);
        }
        out.append(text_.data() + run, index_ - run);
        ++index_;
        escape(out);
        run = index_;
        continue;
      }
      if (c < 0x20) {
        ++index_;
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++index_;
    }
    if (!valid_utf8(out)) fail("invalid unicode code point");
    return out;
  }

  // Four hex digits: with fewer than four bytes left the string ends early; a bad digit
  // is reported after the four.
  std::uint16_t hex4() {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      fail("EOF while parsing a string");
    }
    std::uint16_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char c = text_[index_++];
      int d = 0;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else ok = false;
      n = static_cast<std::uint16_t>(n * 16 + d);
    }
    if (!ok) fail("invalid escape");
    return n;
  }

  void escape(std::string& out) {
    if (index_ >= text_.size()) fail("EOF while parsing a string");
    char c = text_[index_++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail("invalid escape");
    }
    std::uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return;
    }
    if (index_ >= text_.size()) fail("EOF while parsing a string");
    if (text_[index_] != '\\') {
      ++index_;
      fail("unexpected end of hex escape");
    }
    ++index_;
    if (index_ >= text_.size()) fail("EOF while parsing a string");
    if (text_[index_] != 'u') {
      ++index_;
      fail("unexpected end of hex escape");
    }
    ++index_;
    std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  bool peek_digit() const {
    return index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9';
  }

  // After an optional minus sign. Integers that fit are kept as integers (unsigned when
  // not negative); "-0", fractions, exponents and integers beyond 64 bits are floats.
  Value number(bool positive, Pos begin) {
    std::size_t start = positive ? index_ : index_ - 1;
    if (index_ >= text_.size()) fail("EOF while parsing a value");
    char c = text_[index_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
      if (peek_digit()) fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (peek_digit()) {
        auto d = static_cast<std::uint64_t>(text_[index_] - '0');
        if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          overflow = true;
        if (!overflow) significand = significand * 10 + d;
        ++index_;
      }
    } else {
      fail("invalid number");
    }
    bool is_float = overflow;
    if (index_ < text_.size() && text_[index_] == '.') {
      ++index_;
      if (!peek_digit()) {
        if (index_ < text_.size()) fail_peek("invalid number");
        fail_peek("EOF while parsing a value");
      }
      while (peek_digit()) ++index_;
      is_float = true;
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
      ++index_;
      if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
      if (index_ >= text_.size()) fail("EOF while parsing a value");
      char e = text_[index_++];
      if (e < '0' || e > '9') fail("invalid number");
      while (peek_digit()) ++index_;
      is_float = true;
    }
    Pos end = pos();
    if (!is_float) {
      if (positive) return b_.unsigned_int(significand, begin, end);
      if (significand == 0) return b_.floating(-0.0, begin, end);
      if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return b_.signed_int(static_cast<std::int64_t>(0 - significand), begin, end);
    }
    return b_.floating(to_double(start), begin, end);
  }

  double to_double(std::size_t start) {
    const char* first = text_.data() + start;
    const char* last = text_.data() + index_;
    double v = 0;
    auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large is refused.
      if (overflows(first, last)) fail("number out of range");
      return *first == '-' ? -0.0 : 0.0;
    }
    if (std::isinf(v)) fail("number out of range");
    return v;
  }

  // Decimal magnitude of a number that did not fit a double: positive means too large.
  static bool overflows(const char* p, const char* last) {
    if (*p == '-') ++p;
    long digits_before_point = 0;
    bool seen_nonzero = false;
    long leading_fraction_zeros = 0;
    bool in_fraction = false;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (*p != '0') seen_nonzero = true;
      if (!in_fraction && seen_nonzero) ++digits_before_point;
      if (in_fraction && !seen_nonzero) ++leading_fraction_zeros;
    }
    long exp = 0;
    if (p < last) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      for (; p < last; ++p) {
        if (exp < 100000) exp = exp * 10 + (*p - '0');
      }
      if (neg) exp = -exp;
    }
    long magnitude = digits_before_point > 0 ? digits_before_point + exp : exp - leading_fraction_zeros;
    return seen_nonzero && magnitude > 0;
  }
};

}  // namespace

Error::Error(std::string message, Pos pos)
    : std::runtime_error(with_position(message, pos)), message_(std::move(message)), pos_(pos) {}

Node Node::null(Pos begin, Pos end) {
  Node n;
  n.begin_ = begin;
  n.end_ = end;
  return n;
}
Node Node::boolean(bool v, Pos begin, Pos end) {
  Node n = null(begin, end);
  n.data_.emplace<bool>(v);
  return n;
}
Node Node::unsigned_int(std::uint64_t v, Pos begin, Pos end) {
  Node n = null(begin, end);
  n.data_.emplace<std::uint64_t>(v);
  return n;
}
Node Node::signed_int(std::int64_t v, Pos begin, Pos end) {
  Node n = null(begin, end);
  n.data_.emplace<std::int64_t>(v);
  return n;
}
Node Node::floating(double v, Pos begin, Pos end) {
  Node n = null(begin, end);
  n.data_.emplace<double>(v);
  return n;
}
Node Node::string(std::string v, Pos begin, Pos end) {
  Node n = null(begin, end);
  n.data_.emplace<std::string>(std::move(v));
  return n;
}
Node Node::array(std::vector<Node> items, Pos begin, Pos end) {
  Node n = null(begin, end);
  n.data_.emplace<std::vector<Node>>(std::move(items));
  return n;
}
Node Node::object(std::vector<Member> members, Pos begin, Pos end) {
  Node n = null(begin, end);
  n.data_.emplace<std::vector<Member>>(std::move(members));
  return n;
}

const std::string& Node::str() const noexcept {
  static const std::string none;
  const auto* v = std::get_if<std::string>(&data_);
  return v ? *v : none;
}
const std::vector<Node>& Node::items() const noexcept {
  static const std::vector<Node> none;
  const auto* v = std::get_if<std::vector<Node>>(&data_);
  return v ? *v : none;
}
const std::vector<Member>& Node::members() const noexcept {
  static const std::vector<Member> none;
  const auto* v = std::get_if<std::vector<Member>>(&data_);
  return v ? *v : none;
}

Node Node::from_value(const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::null:
    case V::discarded:
      return null();
    case V::boolean:
      return boolean(v.get<bool>());
    case V::number_unsigned:
      return unsigned_int(v.get<std::uint64_t>());
    case V::number_integer: {
      auto i = v.get<std::int64_t>();
      return i >= 0 ? unsigned_int(static_cast<std::uint64_t>(i)) : signed_int(i);
    }
    case V::number_float:
      return floating(v.get<double>());
    case V::string:
      return string(v.get_ref<const std::string&>());
    case V::binary:
      return null();
    case V::array: {
      std::vector<Node> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(from_value(e));
      return array(std::move(items));
    }
    case V::object: {
      std::vector<Member> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it)
        members.push_back(Member{it.key(), Pos{}, from_value(it.value())});
      return object(std::move(members));
    }
  }
  return null();
}

const Node* Node::find(std::string_view key) const noexcept {
  for (const auto& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

namespace {
// One conversion for both value kinds, so they cannot come to differ.
template <class Value>
void add_value(Value& out, const Node& n) {
  switch (n.type()) {
    case Type::Null: out = nullptr; break;
    case Type::Bool: out = n.as_bool(); break;
    case Type::Unsigned: out = n.as_unsigned(); break;
    case Type::Signed: out = n.as_signed(); break;
    case Type::Float: out = n.as_float(); break;
    case Type::String: out = n.str(); break;
    case Type::Array: {
      out = Value::array();
      auto& arr = out.template get_ref<typename Value::array_t&>();
      arr.resize(n.items().size());
      for (std::size_t k = 0; k < n.items().size(); ++k) add_value(arr[k], n.items()[k]);
      break;
    }
    case Type::Object:
      out = Value::object();
      for (const auto& m : n.members()) add_value(out[m.key], m.value);
      break;
  }
}
}  // namespace

nlohmann::json Node::to_value() const {
  nlohmann::json out;
  add_value(out, *this);
  return out;
}
void Node::to_value(nlohmann::json& out) const { add_value(out, *this); }

// As add_value, with the node's texts moved rather than copied.
void Node::move_into(nlohmann::json& out, Node& n) {
  switch (n.type()) {
    case Type::String:
      out = std::move(std::get<std::string>(n.data_));
      break;
    case Type::Array: {
      auto& items = std::get<std::vector<Node>>(n.data_);
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      arr.resize(items.size());
      for (std::size_t k = 0; k < items.size(); ++k) move_into(arr[k], items[k]);
      break;
    }
    case Type::Object:
      out = nlohmann::json::object();
      for (auto& m : std::get<std::vector<Member>>(n.data_)) move_into(out[m.key], m.value);
      break;
    default:
      add_value(out, n);
  }
}

nlohmann::json Node::into_value() && {
  nlohmann::json out;
  move_into(out, *this);
  return out;
}

namespace {

// Builds the node tree, positions kept.
struct NodeBuilder {
  using Value = Node;
  using Array = std::vector<Node>;
  using Object = std::vector<Member>;
  static Node null(Pos b, Pos e) { return Node::null(b, e); }
  static Node boolean(bool v, Pos b, Pos e) { return Node::boolean(v, b, e); }
  static Node unsigned_int(std::uint64_t v, Pos b, Pos e) { return Node::unsigned_int(v, b, e); }
  static Node signed_int(std::int64_t v, Pos b, Pos e) { return Node::signed_int(v, b, e); }
  static Node floating(double v, Pos b, Pos e) { return Node::floating(v, b, e); }
  static Node string(std::string v, Pos b, Pos e) { return Node::string(std::move(v), b, e); }
  static Array new_array() { return {}; }
  static void push(Array& a, Node v) { a.push_back(std::move(v)); }
  static Node finish_array(Array a, Pos b, Pos e) { return Node::array(std::move(a), b, e); }
  static Object new_object() { return {}; }
  static void add(Object& o, std::string key, Pos key_end, Node v) {
    o.push_back(Member{std::move(key), key_end, std::move(v)});
  }
  static Node finish_object(Object o, Pos b, Pos e) { return Node::object(std::move(o), b, e); }
};

// Builds a generic value directly: no positions, and a repeated key keeps its last value
// (in its first place, for the ordered kind).
template <class Json>
struct ValueBuilder {
  using Value = Json;
  using Array = Json;
  using Object = Json;
  static Json null(Pos, Pos) { return Json(nullptr); }
  static Json boolean(bool v, Pos, Pos) { return Json(v); }
  static Json unsigned_int(std::uint64_t v, Pos, Pos) { return Json(v); }
  static Json signed_int(std::int64_t v, Pos, Pos) { return Json(v); }
  static Json floating(double v, Pos, Pos) { return Json(v); }
  static Json string(std::string v, Pos, Pos) { return Json(std::move(v)); }
  static Json new_array() { return Json::array(); }
  static void push(Json& a, Json v) { a.template get_ref<typename Json::array_t&>().push_back(std::move(v)); }
  static Json finish_array(Json a, Pos, Pos) { return a; }
  static Json new_object() { return Json::object(); }
  static void add(Json& o, std::string key, Pos, Json v) { o[std::move(key)] = std::move(v); }
  static Json finish_object(Json o, Pos, Pos) { return o; }
};

// The ordered kind keeps its members in a vector that finds a key by looking at each: an
// object of many keys is gathered first and its repeated keys found through a hash, so that it
// does not cost the square of its size.
struct OrderedBuilder : ValueBuilder<nlohmann::ordered_json> {
  using Json = nlohmann::ordered_json;
  using Object = std::vector<std::pair<std::string, Json>>;
  static Object new_object() { return {}; }
  static void add(Object& o, std::string key, Pos, Json v) { o.emplace_back(std::move(key), std::move(v)); }
  static Json finish_object(Object o, Pos, Pos) {
    Json out = Json::object();
    auto& map = out.get_ref<Json::object_t&>();
    map.reserve(o.size());  // so that the keys seen below stay where they are
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(o.size());
    for (auto& [key, value] : o) {
      if (const auto at = seen.find(key); at != seen.end()) {
        (map.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(value);
        continue;
      }
      map.emplace_back(std::move(key), std::move(value));
      seen.emplace(std::string_view(map.back().first), map.size() - 1);
    }
    return out;
  }
};

template <class Builder>
typename Builder::Value read_text(std::string_view text) {
  Builder builder;
  return Parser<Builder>(text, builder).document();
}

}  // namespace

Node parse(std::string_view text) { return read_text<NodeBuilder>(text); }

nlohmann::json parse_value(std::string_view text) { return read_text<ValueBuilder<nlohmann::json>>(text); }

nlohmann::ordered_json parse_ordered_value(std::string_view text) {
  return read_text<OrderedBuilder>(text);
}

nlohmann::json parse_value_or_discarded(std::string_view text) {
  try {
    return parse_value(text);
  } catch (const Error&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

Pos position_of(std::string_view text, std::size_t index) noexcept {
  if (index > text.size()) index = text.size();
  std::uint32_t line = 1;
  std::size_t start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return Pos{line, static_cast<std::uint32_t>(index - start)};
}

}  // namespace vq::json
