#include "domain/pairing/mobile_pairing.hpp"

#include <gtest/gtest.h>

namespace vq::pairing {
namespace {

using nlohmann::json;

TEST(MobilePairing, StatusIsFixed) {
  EXPECT_EQ(pairing_status(),
            json({{"paired", false}, {"devices", json::array()}, {"lanEnabled", true}, {"cloudConnected", false}}));
}

TEST(MobilePairing, CodeFromTheClock) {
  const struct {
    std::int64_t now;
    std::string code;
    std::int64_t expires;
  } cases[] = {
      {0, "100000", 300000},
      {-7, "100000", 300000},  // a clock before 1970 counts as 0
      {899999, "999999", 1199999},
      {900000, "100000", 1200000},
      {1'700'000'000'123, "900123", 1'700'000'300'123},
  };
  for (const auto& c : cases) {
    const json doc = new_pairing_code(c.now);
    EXPECT_EQ(doc, json({{"code", c.code},
                         {"expiresAtUnixMs", c.expires},
                         {"qrPayload", "velquine://pair?code=" + c.code + "&expires=" + std::to_string(c.expires)}}))
        << c.now;
  }
  // Codes repeat every 900000 ms.
  EXPECT_EQ(new_pairing_code(123)["code"], new_pairing_code(123 + 900000)["code"]);
}

}  // namespace
}  // namespace vq::pairing
