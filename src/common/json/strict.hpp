#pragma once
// Strict reading and ordered writing of the daemon's records.
//
// A record is described once, by a specialisation of json::Record<T> that lists its
// fields in declaration order; that list drives reading and both writers:
//
//   template <> struct json::Record<ModelImage> {
//     static constexpr std::string_view name = "ModelImage";
//     static constexpr auto fields = std::tuple{
//         json::req("mediaType", &ModelImage::mediaType),
//         json::req("dataBase64", &ModelImage::dataBase64)};
//   };
//   auto img = json::from_text<ModelImage>(text);   // or from_value / read(node)
//   std::string t = json::to_text(img);              // keys in declaration order
//   nlohmann::json v = json::to_value(img);          // generic value, keys sorted
//
// Reading follows the rules every record shares: members are matched by exact key (or a
// listed alias); a known key seen twice is "duplicate field `k`"; unknown keys are
// skipped unless the record sets `deny_unknown` ("unknown field `k`, expected ...");
// after the members the first missing required field in declaration order is "missing
// field `k`"; the record may also be a JSON array of its fields in declaration order,
// which may stop after its last required field unless the record sets
// `array_needs_all_fields` (then any shorter array is "invalid length n, expected ...").
// Errors come in document order with the position where they were found.
//
// Field kinds:
//   req(key, &T::m)   required; any null handling is the member type's.
//   opt(key, &T::m)   std::optional member: absent or null gives none; left out when
//                     written while empty.
//   def(key, &T::m)   absent keeps the member's default; written always, or only when
//                     non-empty with .omit_empty(); with .null_as_absent() a null keeps it too.
//   .alias("snake_key") accepts another key on input (errors name the main key).
//
// Member types: std::string, bool, the integer types (u8..u64, i8..i64 with their range
// checks), double, nlohmann::json (any value), std::optional<T>, std::vector<T>,
// std::map<std::string, T>, other records, enums described by json::Enum<E>, and any
// type with its own json::Codec<T> specialisation.
#include "common/json/node.hpp"
#include "common/json/writer.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vq::json {

// ---- Error texts -------------------------------------------------------------------

// What a value is, in error texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string unexpected(const Node& n);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "invalid type: <what>, expected <expected>", placed after a scalar or before a container.
Error invalid_type(const Node& n, std::string_view expected);
// "invalid value: <what>, expected <expected>", placed after the value.
Error invalid_value(const Node& n, std::string_view expected);
Error invalid_value(std::string_view what, std::string_view expected, Pos pos);
// "invalid length <n>, expected <expected>".
Error invalid_length(std::size_t len, std::string_view expected, Pos pos);
Error missing_field(std::string_view key, Pos pos);
Error duplicate_field(std::string_view key, Pos pos);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected, Pos pos);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected, Pos pos);
// A record given as an array with more elements than it has fields.
Error too_many_elements(const Node& array, std::size_t fields);

// ---- Codecs ------------------------------------------------------------------------

// read(const Node&) -> T, write(Writer&, const T&), value(const T&) -> nlohmann::json.
template <class T, class Enable = void>
struct Codec;

template <class R>
struct Record;  // specialised per record type
template <class E>
struct Enum;    // specialised per enum: name, variants (array of {value, text})

template <class T>
concept RecordType = requires { Record<T>::fields; Record<T>::name; };
template <class T>
concept EnumType = std::is_enum_v<T> && requires { Enum<T>::variants; };

template <class T>
T read(const Node& n) {
  return Codec<T>::read(n);
}
template <class T>
T from_text(std::string_view text) {
  return Codec<T>::read(parse(text));
}
template <class T>
T from_value(const nlohmann::json& v) {
  return Codec<T>::read(Node::from_value(v));
}
template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
std::string to_text(const T& v, int indent = 0) {
  Writer w(indent);
  Codec<T>::write(w, v);
  return w.take();
}
// to_text for a large record: written twice, first only counted, then into a buffer of exactly
// its size, rather than copied through each doubling of a growing one.
template <class T>
std::string to_text_exact(const T& v, int indent = 0) {
  Writer counting = Writer::counting(indent);
  Codec<T>::write(counting, v);
  Writer w(indent);
  w.reserve(counting.size());
  Codec<T>::write(w, v);
  return w.take();
}
template <class T>
nlohmann::json to_value(const T& v) {
  return Codec<T>::value(v);
}

template <>
struct Codec<std::string> {
  static std::string read(const Node& n) {
    if (!n.is_string()) throw invalid_type(n, "a string");
    return n.str();
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static nlohmann::json value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static bool read(const Node& n) {
    if (!n.is_bool()) throw invalid_type(n, "a boolean");
    return n.as_bool();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static nlohmann::json value(bool v) { return v; }
};

template <>
struct Codec<double> {
  static double read(const Node& n) {
    switch (n.type()) {
      case Type::Unsigned: return static_cast<double>(n.as_unsigned());
      case Type::Signed: return static_cast<double>(n.as_signed());
      case Type::Float: return n.as_float();
      default: throw invalid_type(n, "f64");
    }
  }
  static void write(Writer& w, double v) { w.number(v); }
  static nlohmann::json value(double v) { return v; }
};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(const Node& n) {
    constexpr std::string_view name = integer_name<T>();
    if (n.type() == Type::Unsigned) {
      std::uint64_t v = n.as_unsigned();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw invalid_value(n, name);
      return static_cast<T>(v);
    }
    if (n.type() == Type::Signed) {
      std::int64_t v = n.as_signed();
      if constexpr (std::is_unsigned_v<T>) {
        throw invalid_value(n, name);
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) throw invalid_value(n, name);
        return static_cast<T>(v);
      }
    }
    throw invalid_type(n, name);
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.integer(v);
    else w.unsigned_integer(v);
  }
  static nlohmann::json value(T v) { return v; }
};

template <>
struct Codec<nlohmann::json> {
  static nlohmann::json read(const Node& n) { return n.to_value(); }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
  static nlohmann::json value(const nlohmann::json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const Node& n) {
    if (n.is_null()) return std::nullopt;
    return Codec<T>::read(n);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static nlohmann::json value(const std::optional<T>& v) {
    return v ? Codec<T>::value(*v) : nlohmann::json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const Node& n) {
    if (!n.is_array()) throw invalid_type(n, "a sequence");
    std::vector<T> out;
    // A hostile length must not reserve more than 1 MiB up front.
    constexpr std::size_t cap = (1u << 20) / (sizeof(T) ? sizeof(T) : 1);
    out.reserve(n.items().size() < cap ? n.items().size() : cap);
    for (const Node& e : n.items()) out.push_back(Codec<T>::read(e));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static nlohmann::json value(const std::vector<T>& v) {
    nlohmann::json out = nlohmann::json::array();
    auto& arr = out.get_ref<nlohmann::json::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(Codec<T>::value(e));
    return out;
  }
};

// Keys in ascending byte order; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Node& n) {
    if (!n.is_object()) throw invalid_type(n, "a map");
    std::map<std::string, T> out;
    for (const Member& m : n.members()) out.insert_or_assign(m.key, Codec<T>::read(m.value));
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static nlohmann::json value(const std::map<std::string, T>& v) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v) out[k] = Codec<T>::value(e);
    return out;
  }
};

// ---- Enums (unit variants written as strings) ----------------------------------------

namespace detail {
template <class E>
constexpr auto enum_names() {
  constexpr auto& vs = Enum<E>::variants;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(vs)>>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = vs[i].second;
  return out;
}
// Finds the variant named by `text`; throws the unknown-variant error at `pos`.
template <class E>
E enum_lookup(std::string_view text, Pos pos) {
  for (const auto& [v, name] : Enum<E>::variants)
    if (name == text) return v;
  static constexpr auto names = enum_names<E>();
  throw unknown_variant(text, names, pos);
}
// What an enum reader says about a value that is neither a string nor an object.
[[noreturn]] void enum_not_a_string(const Node& n);
[[noreturn]] void enum_unit_expected(const Node& value);
}  // namespace detail

template <EnumType E>
struct Codec<E> {
  static E read(const Node& n) {
    if (n.is_string()) return detail::enum_lookup<E>(n.str(), n.end());
    if (n.is_object() && n.members().size() == 1) {
      const Member& m = n.members().front();
      E v = detail::enum_lookup<E>(m.key, m.key_end);
      if (!m.value.is_null()) detail::enum_unit_expected(m.value);
      return v;
    }
    detail::enum_not_a_string(n);
  }
  static std::string_view name_of(E v) {
    for (const auto& [e, name] : Enum<E>::variants)
      if (e == v) return name;
    return {};
  }
  static void write(Writer& w, E v) { w.string(name_of(v)); }
  static nlohmann::json value(E v) { return std::string(name_of(v)); }
};

// Name of an enum value as written.
template <EnumType E>
std::string_view enum_name(E v) {
  return Codec<E>::name_of(v);
}

// ---- Records ---------------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Default };

template <class R, class T>
struct Field {
  using Owner = R;
  using Value = T;
  std::string_view key;
  T R::*member;
  Presence presence = Presence::Required;
  bool omit_empty_ = false;
  bool null_as_absent_ = false;
  std::array<std::string_view, 3> aliases{};

  constexpr Field alias(std::string_view a) const {
    Field f = *this;
    for (auto& s : f.aliases) {
      if (s.empty()) {
        s = a;
        break;
      }
    }
    return f;
  }
  constexpr Field omit_empty() const {
    Field f = *this;
    f.omit_empty_ = true;
    return f;
  }
  constexpr Field null_as_absent() const {
    Field f = *this;
    f.null_as_absent_ = true;
    return f;
  }
  constexpr bool matches(std::string_view k) const {
    if (k == key) return true;
    for (auto a : aliases)
      if (!a.empty() && a == k) return true;
    return false;
  }
};

template <class R, class T>
constexpr Field<R, T> req(std::string_view key, T R::*m) {
  return {key, m, Presence::Required};
}
template <class R, class T>
constexpr Field<R, std::optional<T>> opt(std::string_view key, std::optional<T> R::*m) {
  return {key, m, Presence::Optional};
}
template <class R, class T>
constexpr Field<R, T> def(std::string_view key, T R::*m) {
  return {key, m, Presence::Default};
}

namespace detail {

template <class Rec>
constexpr bool denies_unknown() {
  if constexpr (requires { Rec::deny_unknown; }) return Rec::deny_unknown;
  else return false;
}

template <class Rec>
constexpr bool array_needs_all_fields() {
  if constexpr (requires { Rec::array_needs_all_fields; }) return Rec::array_needs_all_fields;
  else return false;
}

template <class R>
constexpr auto& fields_of() {
  return Record<R>::fields;
}
template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}
template <class R>
constexpr auto field_keys() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields_of<R>()).key...};
  }(std::make_index_sequence<field_count<R>()>());
}

template <class R>
constexpr auto field_required() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{
        (std::get<I>(fields_of<R>()).presence == Presence::Required)...};
  }(std::make_index_sequence<field_count<R>()>());
}

template <class R>
constexpr auto field_null_as_absent() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{std::get<I>(fields_of<R>()).null_as_absent_...};
  }(std::make_index_sequence<field_count<R>()>());
}

template <class T>
bool empty_value(const T& v) {
  if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return false;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class F>
bool skip_on_write(const F& f, const typename F::Value& v) {
  if constexpr (is_optional<typename F::Value>::value) {
    if (!v) return true;
  }
  return f.omit_empty_ && empty_value(v);
}

std::string struct_expecting(std::string_view name);
std::string struct_length_expecting(std::string_view name, std::size_t fields);

template <class R>
R read_record(const Node& n) {
  using Rec = Record<R>;
  constexpr std::size_t N = field_count<R>();
  constexpr auto& fields = fields_of<R>();
  R out{};
  auto read_at = [&]<std::size_t... I>(std::size_t idx, const Node& v, std::index_sequence<I...>) {
    ((idx == I ? (void)(out.*(std::get<I>(fields).member) =
                            Codec<typename std::tuple_element_t<I, std::remove_cvref_t<decltype(fields)>>::Value>::read(v))
               : void()),
     ...);
  };
  auto find = [&]<std::size_t... I>(std::string_view key, std::index_sequence<I...>) {
    std::size_t idx = N;
    ((idx == N && std::get<I>(fields).matches(key) ? (void)(idx = I) : void()), ...);
    return idx;
  };
  constexpr auto seq = std::make_index_sequence<N>();
  static constexpr auto keys = field_keys<R>();
  static constexpr auto required = field_required<R>();
  static constexpr auto null_as_absent = field_null_as_absent<R>();

  if (n.is_object()) {
    std::array<bool, N> seen{};
    for (const Member& m : n.members()) {
      std::size_t idx = find(m.key, seq);
      if (idx == N) {
        if constexpr (denies_unknown<Rec>()) throw unknown_field(m.key, keys, m.key_end);
        continue;
      }
      if (seen[idx]) throw duplicate_field(keys[idx], m.key_end);
      seen[idx] = true;
      if (null_as_absent[idx] && m.value.is_null()) continue;
      read_at(idx, m.value, seq);
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && required[i]) throw missing_field(keys[i], n.end());
    return out;
  }
  if (n.is_array()) {
    const auto& items = n.items();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < items.size()) {
        if (!(null_as_absent[i] && items[i].is_null())) read_at(i, items[i], seq);
      } else if (required[i] || array_needs_all_fields<Rec>()) {
        throw invalid_length(i, struct_length_expecting(Rec::name, N), n.end());
      }
    }
    if (items.size() > N) throw too_many_elements(n, N);
    return out;
  }
  throw invalid_type(n, struct_expecting(Rec::name));
}

template <class R>
void write_record(Writer& w, const R& r) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = r.*(f.member);
              if (skip_on_write(f, v)) return;
              w.key(f.key);
              Codec<typename std::remove_cvref_t<decltype(f)>::Value>::write(w, v);
            }(),
            ...);
      },
      fields_of<R>());
  w.end_object();
}

template <class R>
nlohmann::json record_value(const R& r) {
  nlohmann::json out = nlohmann::json::object();
  auto& obj = out.get_ref<nlohmann::json::object_t&>();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = r.*(f.member);
              if (skip_on_write(f, v)) return;
              obj.insert_or_assign(std::string(f.key),
                                   Codec<typename std::remove_cvref_t<decltype(f)>::Value>::value(v));
            }(),
            ...);
      },
      fields_of<R>());
  return out;
}

}  // namespace detail

template <RecordType R>
struct Codec<R> {
  static R read(const Node& n) { return detail::read_record<R>(n); }
  static void write(Writer& w, const R& v) { detail::write_record(w, v); }
  static nlohmann::json value(const R& v) { return detail::record_value(v); }
};

// ---- Tagged enums ----------------------------------------------------------------------

// The index of the variant that a tag value names: the value must be a string naming one
// of `variants` ("unknown variant `x`, expected ..."; anything else is "invalid type: ...,
// expected variant identifier").
std::size_t variant_index(const Node& tag_value, std::span<const std::string_view> variants);

// Adjacently tagged: {"<tag>": "<variant>", "<content>": <data>} with the two members in
// either order (other members skipped), or [variant, data]. `read_content(index, node)`
// reads the data of the variant at `index` and returns the T. Data that comes before the
// tag is read once the tag is known, and its errors are placed at the end of the object.
// `expecting` is e.g. "adjacently tagged enum DraftPart".
template <class T, class F>
T read_adjacently_tagged(const Node& n, std::string_view expecting, std::string_view tag,
                         std::string_view content, std::span<const std::string_view> variants,
                         F&& read_content) {
  if (n.is_array()) {
    const auto& items = n.items();
    if (items.empty()) throw invalid_length(0, expecting, n.end());
    std::size_t idx = variant_index(items[0], variants);
    if (items.size() < 2) throw invalid_length(1, expecting, n.end());
    T out = read_content(idx, items[1]);
    if (items.size() > 2) throw too_many_elements(n, 2);
    return out;
  }
  if (!n.is_object()) throw invalid_type(n, expecting);
  std::size_t idx = variants.size();
  const Node* pending = nullptr;
  bool content_seen = false;
  std::optional<T> out;
  for (const Member& m : n.members()) {
    if (m.key == tag) {
      if (idx != variants.size()) throw duplicate_field(tag, m.key_end);
      idx = variant_index(m.value, variants);
      if (pending) {
        try {
          out.emplace(read_content(idx, *pending));
        } catch (const Error& e) {
          throw e.at(n.end());
        }
        pending = nullptr;
      }
    } else if (m.key == content) {
      if (content_seen) throw duplicate_field(content, m.key_end);
      content_seen = true;
      if (idx != variants.size()) out.emplace(read_content(idx, m.value));
      else pending = &m.value;
    }
  }
  if (idx == variants.size()) throw missing_field(tag, n.end());
  if (!content_seen) throw missing_field(content, n.end());
  return std::move(*out);
}

// Internally tagged: {"<tag>": "<variant>", ...the variant's own members}. `read_variant(
// index, rest)` reads the variant from the object without its tag member. Errors of the
// variant's members carry no position (the reader only sees them after the object).
// `expecting` is e.g. "internally tagged enum OrderedMessagePart".
template <class T, class F>
T read_internally_tagged(const Node& n, std::string_view expecting, std::string_view tag,
                         std::span<const std::string_view> variants, F&& read_variant) {
  if (!n.is_object()) throw invalid_type(n, expecting);
  std::size_t idx = variants.size();
  std::vector<Member> rest;
  rest.reserve(n.members().size());
  for (const Member& m : n.members()) {
    if (m.key == tag) {
      if (idx != variants.size()) throw duplicate_field(tag, m.key_end);
      idx = variant_index(m.value, variants);
    } else {
      rest.push_back(m);
    }
  }
  if (idx == variants.size()) throw missing_field(tag, n.end());
  try {
    return read_variant(idx, Node::object(std::move(rest), n.begin(), n.end()));
  } catch (const Error& e) {
    throw e.at(Pos{});
  }
}

// ---- Pieces for hand-written readers -------------------------------------------------

// The value at `key` in a generic object when it is a string, else nothing.
const std::string* string_member(const nlohmann::json& obj, std::string_view key);

// A generic value that is a non-negative integer, as an unsigned 64-bit number; nothing for a
// negative, fractional or non-numeric value. Integers of 2^63 and more arrive unsigned and are
// never read through the signed type, where they would turn negative.
std::optional<std::uint64_t> unsigned_value(const nlohmann::json& v) noexcept;

}  // namespace vq::json
