#include "domain/pairing/mobile_pairing.hpp"

#include <string>

#include "common/util/time.hpp"

namespace vq::pairing {

namespace {
constexpr std::int64_t kCodeLifetimeMs = 300000;
}  // namespace

nlohmann::json pairing_status() {
  return {{"paired", false}, {"devices", nlohmann::json::array()}, {"lanEnabled", true}, {"cloudConnected", false}};
}

nlohmann::json new_pairing_code(std::int64_t now_unix_ms) {
  const std::int64_t t = now_unix_ms < 0 ? 0 : now_unix_ms;
  const std::string code = std::to_string(t % 900000 + 100000);
  const std::int64_t expires = t + kCodeLifetimeMs;
  return {{"code", code},
          {"expiresAtUnixMs", expires},
          {"qrPayload", "velquine://pair?code=" + code + "&expires=" + std::to_string(expires)}};
}

nlohmann::json new_pairing_code() { return new_pairing_code(unix_ms()); }

}  // namespace vq::pairing
