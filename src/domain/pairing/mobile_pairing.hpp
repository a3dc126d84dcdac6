#pragma once
// The answers of the mobile pairing calls. No device is ever stored: the status is fixed and
// a pairing code is derived from the clock each time one is asked for.
#include <cstdint>
#include <nlohmann/json.hpp>

namespace vq::pairing {

// {"cloudConnected": false, "devices": [], "lanEnabled": true, "paired": false}.
nlohmann::json pairing_status();

// The code for the moment `now_unix_ms` (negative counts as 0): six digits, now mod 900000
// plus 100000; {"code", "expiresAtUnixMs": now + 300000, "qrPayload":
// "velquine://pair?code=<code>&expires=<expiresAtUnixMs>"}.
nlohmann::json new_pairing_code(std::int64_t now_unix_ms);
// The same for the current time.
nlohmann::json new_pairing_code();

}  // namespace vq::pairing
