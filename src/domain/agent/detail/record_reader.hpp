#pragma once
// Small field readers over generic JSON values with the reader's standard texts
// ("missing field `x`", "duplicate field `x`", "invalid type: ..."), shared by the
// agent and memory records.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::agent_detail {

// Parses JSON text; a key repeated inside one object fails with "duplicate field `k`".
nlohmann::json parse_json_text(std::string_view text);

[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void invalid_type(const nlohmann::json& value, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t got, std::string_view expected);

std::string read_string(const nlohmann::json& v);
std::optional<std::string> read_opt_string(const nlohmann::json& v);  // null is none
std::vector<std::string> read_string_list(const nlohmann::json& v);   // null is empty
double read_f64(const nlohmann::json& v);
std::optional<std::int64_t> read_opt_i64(const nlohmann::json& v);
std::uint64_t read_u64(const nlohmann::json& v);

// Looks a key up in an object; nullptr when absent.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);

}  // namespace vq::agent_detail
