#include "common/json/writer.hpp"

#include "common/util/unicode.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace vq::json {

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// The bytes append_quoted writes for `s`: a text full of quotes or newlines (a tool's JSON
// output, code) grows by its escapes, and a hint without them would still double the buffer.
std::size_t quoted_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    n += short_form ? 1 : 5;
  }
  return n;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::put(char c) {
  if (counting_) {
    ++counted_;
  } else {
    out_.push_back(c);
  }
}

void Writer::put(std::string_view s) {
  if (counting_) {
    counted_ += s.size();
  } else {
    out_.append(s);
  }
}

void Writer::put_quoted(std::string_view s) {
  if (counting_) {
    counted_ += quoted_size(s);
  } else {
    append_quoted(out_, s);
  }
}

void Writer::newline_indent(std::size_t depth) {
  put('\n');
  const std::size_t spaces = depth * static_cast<std::size_t>(indent_);
  if (counting_) {
    counted_ += spaces;
  } else {
    out_.append(spaces, ' ');
  }
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_value_.empty()) return;
  if (has_value_.back()) put(',');
  has_value_.back() = true;
  if (indent_ > 0) newline_indent(has_value_.size());
}

void Writer::null() {
  before_value();
  put("null");
}
void Writer::boolean(bool v) {
  before_value();
  put(std::string_view(v ? "true" : "false"));
}
void Writer::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}
void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}
void Writer::number(double v) {
  if (!std::isfinite(v)) return null();
  before_value();
  put(format_float(v));
}
void Writer::string(std::string_view v) {
  before_value();
  put_quoted(v);
}

void Writer::begin_object() {
  before_value();
  put('{');
  has_value_.push_back(false);
}
void Writer::key(std::string_view k) {
  if (has_value_.back()) put(',');
  has_value_.back() = true;
  if (indent_ > 0) newline_indent(has_value_.size());
  put_quoted(k);
  put(std::string_view(indent_ > 0 ? ": " : ":"));
  after_key_ = true;
}
void Writer::end_object() {
  bool had = has_value_.back();
  has_value_.pop_back();
  if (had && indent_ > 0) newline_indent(has_value_.size());
  put('}');
}
void Writer::begin_array() {
  before_value();
  put('[');
  has_value_.push_back(false);
}
void Writer::end_array() {
  bool had = has_value_.back();
  has_value_.pop_back();
  if (had && indent_ > 0) newline_indent(has_value_.size());
  put(']');
}

void Writer::value(const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::binary:
      if (auto text = prewritten_text(v)) {
        before_value();
        put(*text);
      } else {
        null();
      }
      break;
    case V::null:
    case V::discarded:
      null();
      break;
    case V::boolean:
      boolean(v.get<bool>());
      break;
    case V::number_integer:
      integer(v.get<std::int64_t>());
      break;
    case V::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      break;
    case V::number_float:
      number(v.get<double>());
      break;
    case V::string:
      string(v.get_ref<const std::string&>());
      break;
    case V::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case V::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
  }
}

namespace {

// "vQpw": marks the binary values that hold prewritten text.
constexpr std::uint64_t kPrewrittenSubtype = 0x76517077;

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

// A string as nlohmann writes it with ensure_ascii off: quotes, backslashes and control
// characters escaped (\b \t \n \f \r, the others as \u00xx), everything else as it is. Text
// that is not UTF-8 goes to the serializer, which throws for it as dump() does.
void write_string(std::string_view text, std::string& out, Serializer& serializer) {
  if (is_valid_utf8(text)) {
    append_quoted(out, text);
  } else {
    serializer.dump(nlohmann::json(std::string(text)), false, false, 0);
  }
}

// Containers and strings are written here (a large document is mostly strings, which the
// serializer writes a character at a time); numbers, booleans and null by the serializer,
// which writes straight into `out` and keeps nothing between calls.
void write_compact(const nlohmann::json& v, std::string& out, Serializer& serializer) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(it.key(), out, serializer);
        out.push_back(':');
        write_compact(it.value(), out, serializer);
      }
      out.push_back('}');
      return;
    }
    case V::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(element, out, serializer);
      }
      out.push_back(']');
      return;
    }
    case V::string:
      write_string(v.get_ref<const std::string&>(), out, serializer);
      return;
    case V::binary:
      if (auto text = prewritten_text(v)) {
        out += *text;
        return;
      }
      break;
    default:
      break;
  }
  serializer.dump(v, false, false, 0);
}

}  // namespace

nlohmann::json prewritten(std::string_view json_text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json_text.data());
  return nlohmann::json::binary(std::vector<std::uint8_t>(bytes, bytes + json_text.size()), kPrewrittenSubtype);
}

std::optional<std::string_view> prewritten_text(const nlohmann::json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kPrewrittenSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::size_t compact_size_hint(const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::object: {
      std::size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + compact_size_hint(it.value());
      return n;
    }
    case V::array: {
      std::size_t n = 2;
      for (const auto& element : v) n += 1 + compact_size_hint(element);
      return n;
    }
    case V::string:
      return quoted_size(v.get_ref<const std::string&>());
    case V::binary:
      return v.get_binary().size();
    default:
      return 8;
  }
}

std::string dump_compact(const nlohmann::json& v) {
  std::string out;
  out.reserve(compact_size_hint(v) + 64);
  append_compact(out, v);
  return out;
}

std::string dump_compact_replacing(const nlohmann::json& v) {
  try {
    return dump_compact(v);
  } catch (const nlohmann::json::type_error&) {
    // Only text that is not UTF-8 throws, and it is rare: nlohmann writes it with replacements.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

void append_compact(std::string& out, const nlohmann::json& v) {
  Serializer serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ');
  write_compact(v, out, serializer);
}

void append_compact_string(std::string& out, std::string_view text) {
  Serializer serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ');
  write_string(text, out, serializer);
}

void expand_prewritten(nlohmann::json& v) {
  if (auto text = prewritten_text(v)) {
    v = nlohmann::json::parse(*text);
  } else if (v.is_object() || v.is_array()) {
    for (auto& element : v) expand_prewritten(element);
  }
}

std::string dump(const nlohmann::json& v, int indent) {
  Writer w(indent);
  // Compact text is about the size the hint says: one buffer instead of a doubled one
  // (pretty text is small, written for people, and not worth the extra walk).
  if (indent == 0) w.reserve(compact_size_hint(v) + 64);
  w.value(v);
  return w.take();
}

}  // namespace vq::json
