#pragma once
// The encrypted vault document kept for synchronisation (`vault_sync.json`).
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace vq::services {

class VaultSyncService {
 public:
  virtual ~VaultSyncService() = default;
  // The stored vault document, none when nothing is stored. Blocking; throws vq::Error.
  virtual std::optional<nlohmann::json> read_vault_sync() = 0;
  // Takes the envelope from the request, checks and stores it; returns the stored time in Unix
  // milliseconds. Blocking; throws vq::Error.
  virtual std::int64_t save_vault_sync(const nlohmann::json& request) = 0;
};

}  // namespace vq::services
