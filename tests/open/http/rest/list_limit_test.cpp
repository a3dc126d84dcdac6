#include "open/http/rest/list_limit.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq::http {
namespace {

constexpr std::string_view kRefused = "[INVALID_ARGUMENT] limit must be an integer from 1 to 200";

// The failure text, or "" when the call passed.
template <class Arg>
std::string refusal(Arg arg) {
  try {
    parse_list_limit(arg);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(ListLimit, QueryForm) {
  EXPECT_EQ(parse_list_limit(std::nullopt), 50u);
  const std::pair<std::string_view, std::size_t> accepted[] = {{"1", 1}, {"200", 200}, {"+7", 7}, {"007", 7}, {"50", 50}};
  for (const auto& [text, want] : accepted) EXPECT_EQ(parse_list_limit(std::optional(text)), want) << text;
  for (std::string_view text : {"0", "201", "-3", "-0", "1.5", " 7", "7 ", "", "+", "-", "+-7", "++7", "7a", "abc",
                                "99999999999999999999", "-9223372036854775809", "0x10"})
    EXPECT_EQ(refusal(std::optional(text)), kRefused) << '"' << text << '"';
}

TEST(ListLimit, JsonForm) {
  EXPECT_EQ(parse_list_limit(static_cast<const nlohmann::json*>(nullptr)), 50u);
  const nlohmann::json null_value;
  EXPECT_EQ(parse_list_limit(&null_value), 50u);
  const std::pair<nlohmann::json, std::size_t> accepted[] = {
      {1, 1}, {200, 200}, {nlohmann::json(std::uint64_t{7}), 7}, {"12", 12}, {" 12\t", 12}, {"200", 200}, {" +7 ", 7}};
  for (const auto& [value, want] : accepted) EXPECT_EQ(parse_list_limit(&value), want) << value.dump();
  for (const nlohmann::json& value :
       {nlohmann::json(0), nlohmann::json(201), nlohmann::json(-3), nlohmann::json(1.5), nlohmann::json(7.0),
        nlohmann::json(true), nlohmann::json("++7"), nlohmann::json("+-7"), nlohmann::json("+"), nlohmann::json("-3"), nlohmann::json(""), nlohmann::json("1.5"),
        nlohmann::json("0"), nlohmann::json("99999999999999999999999"), nlohmann::json::array({7}),
        nlohmann::json::object({{"limit", 7}})})
    EXPECT_EQ(refusal(&value), kRefused) << value.dump();
}

}  // namespace
}  // namespace vq::http
