#include "domain/agent/detail/record_reader.hpp"

#include "common/error.hpp"

#include <set>

namespace vq::agent_detail {

namespace {

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

nlohmann::json parse_json_text(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    switch (ev) {
      case nlohmann::json::parse_event_t::object_start: keys.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end: if (!keys.empty()) keys.pop_back(); break;
      case nlohmann::json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          throw Error("duplicate field `" + parsed.get<std::string>() + "`");
        break;
      default: break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::parse_error& e) {
    throw Error(e.what());
  }
}

void missing_field(std::string_view key) { throw Error("missing field `" + std::string(key) + "`"); }

void invalid_type(const nlohmann::json& value, std::string_view expected) {
  throw Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t got, std::string_view expected) {
  throw Error("invalid length " + std::to_string(got) + ", expected " + std::string(expected));
}

std::string read_string(const nlohmann::json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_opt_string(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

std::vector<std::string> read_string_list(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) invalid_type(v, "a sequence");
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read_string(e));
  return out;
}

double read_f64(const nlohmann::json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

std::optional<std::int64_t> read_opt_i64(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      throw Error("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) invalid_type(v, "i64");
  return v.get<std::int64_t>();
}

std::uint64_t read_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) throw Error("invalid value: integer `" + std::to_string(i) + "`, expected u64");
    return static_cast<std::uint64_t>(i);
  }
  invalid_type(v, "u64");
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace vq::agent_detail
