#include "common/json/strict.hpp"

#include <cstdio>

namespace vq::json {

namespace {

// Decodes one UTF-8 sequence (input already validated); advances `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  std::uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k <= extra && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool needs_debug_escape(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// A string the way error texts quote it: in double quotes, with \" \\ \n \r \t \0 and
// \u{..} for other invisible characters.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_debug_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  out.push_back('"');
  return out;
}

Pos value_pos(const Node& n) {
  // A container of the wrong type is reported where it starts; anything else after it.
  return n.is_array() || n.is_object() ? n.begin() : n.end();
}

}  // namespace

std::string unexpected(const Node& n) {
  switch (n.type()) {
    case Type::Null: return "null";
    case Type::Bool: return n.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return "integer `" + std::to_string(n.as_unsigned()) + "`";
    case Type::Signed: return "integer `" + std::to_string(n.as_signed()) + "`";
    case Type::Float: return "floating point `" + format_float(n.as_float()) + "`";
    case Type::String: return "string " + debug_quoted(n.str());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

std::string one_of(std::span<const std::string_view> names) {
  // Built by appending: GCC 12 gives a false -Wrestrict on "`" + std::string(...).
  const auto quoted = [](std::string& out, std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  std::string out;
  if (names.size() == 2) {
    quoted(out, names[0]);
    out += " or ";
    quoted(out, names[1]);
    return out;
  }
  if (names.size() != 1) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    quoted(out, names[i]);
  }
  return out;
}

Error invalid_type(const Node& n, std::string_view expected) {
  return Error("invalid type: " + unexpected(n) + ", expected " + std::string(expected), value_pos(n));
}

Error invalid_value(const Node& n, std::string_view expected) {
  return Error("invalid value: " + unexpected(n) + ", expected " + std::string(expected), value_pos(n));
}

Error invalid_value(std::string_view what, std::string_view expected, Pos pos) {
  return Error("invalid value: " + std::string(what) + ", expected " + std::string(expected), pos);
}

Error invalid_length(std::size_t len, std::string_view expected, Pos pos) {
  return Error("invalid length " + std::to_string(len) + ", expected " + std::string(expected), pos);
}

Error missing_field(std::string_view key, Pos pos) {
  return Error("missing field `" + std::string(key) + "`", pos);
}

Error duplicate_field(std::string_view key, Pos pos) {
  return Error("duplicate field `" + std::string(key) + "`", pos);
}

Error unknown_field(std::string_view key, std::span<const std::string_view> expected, Pos pos) {
  std::string msg = "unknown field `" + std::string(key) + "`, ";
  msg += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return Error(std::move(msg), pos);
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected, Pos pos) {
  std::string msg = "unknown variant `" + std::string(variant) + "`, ";
  msg += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return Error(std::move(msg), pos);
}

Error too_many_elements(const Node& array, std::size_t fields) {
  // Read from text, the reader stops after the last field and finds more;
  // read from a generic value, it counts what was left over.
  if (array.from_text()) return Error("trailing characters", array.items()[fields].first_byte());
  return invalid_length(array.items().size(), "fewer elements in array", Pos{});
}

std::size_t variant_index(const Node& tag_value, std::span<const std::string_view> variants) {
  if (!tag_value.is_string()) throw invalid_type(tag_value, "variant identifier");
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == tag_value.str()) return i;
  throw unknown_variant(tag_value.str(), variants, tag_value.end());
}

namespace detail {

std::string struct_expecting(std::string_view name) { return "struct " + std::string(name); }

std::string struct_length_expecting(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

void enum_not_a_string(const Node& n) {
  if (n.from_text()) throw Error("expected value", n.first_byte());
  throw invalid_type(n, "string or map");
}

void enum_unit_expected(const Node& value) { throw invalid_type(value, "unit"); }

}  // namespace detail

const std::string* string_member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::uint64_t> unsigned_value(const nlohmann::json& v) noexcept {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace vq::json
