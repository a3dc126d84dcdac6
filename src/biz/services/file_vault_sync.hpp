#pragma once
// The vault envelope parked by the desktop in `core/vault_sync.json`: opaque texts (ciphertext,
// nonce, checksum) with a version and a time stamp, never decrypted or checked here. The file
// holds the client's secret material in encrypted form: it is written atomically with mode 0600
// and its content never goes to a log.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "biz/services/vault_sync_service.hpp"

namespace vq::services {

// The stored envelope, normalised; none when the file is missing, unreadable or no object.
std::optional<nlohmann::json> read_vault_envelope(const std::filesystem::path& data_dir);
// Finds the envelope in the payload, normalises and stores it; returns its `updatedAtUnixMs`.
// Throws vq::Error with the plain failure texts ("payload must be a JSON object", ...).
std::int64_t save_vault_envelope(const std::filesystem::path& data_dir, const nlohmann::json& payload,
                                 std::int64_t now_unix_ms);

class FileVaultSyncService final : public VaultSyncService {
 public:
  explicit FileVaultSyncService(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::optional<nlohmann::json> read_vault_sync() override;
  std::int64_t save_vault_sync(const nlohmann::json& request) override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace vq::services
