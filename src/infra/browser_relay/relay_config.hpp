#pragma once
// The relay's settings: `core/browser_relay.json`, the pair token that authorises a browser
// extension (kept as its SHA-256 digest only), the port, and the override a reload request
// pushes into memory.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::relay {

constexpr std::uint16_t kDefaultRelayPort = 19820;
// Prefix of every token the daemon generates (48 hex digits follow).
constexpr std::string_view kPairTokenPrefix = "vqrelay_v1";

struct PersistedBrowserRelayConfig {
  std::uint32_t schema_version = 1;
  std::uint16_t port = kDefaultRelayPort;
  std::optional<std::string> token_sha256;
  std::optional<std::string> encrypted_token;
  std::optional<std::string> plain_token;
  std::optional<std::string> token_updated_at;
  std::optional<std::string> last_export_dir;
  std::optional<std::string> last_exported_at;
  friend bool operator==(const PersistedBrowserRelayConfig&, const PersistedBrowserRelayConfig&) = default;
};

// Reads the document; throws std::runtime_error with the parser's words for a value of the
// wrong type, a port outside 0..65535, a repeated key or text that is not one JSON object.
PersistedBrowserRelayConfig read_browser_relay_config(std::string_view text);
// Pretty JSON (two spaces), schemaVersion and port always, the optional texts when present.
std::string write_browser_relay_config(const PersistedBrowserRelayConfig& config);

enum class RelayTokenSource { file_digest, file_plain_token, reload_override, encrypted_only, none };

struct FileFingerprint {
  bool exists = false;
  std::optional<std::int64_t> modified_ns;
  std::uint64_t length = 0;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};
FileFingerprint file_fingerprint(const std::filesystem::path& path);

using Digest = std::array<unsigned char, 32>;

struct RelayConfigState {
  FileFingerprint fingerprint;
  std::filesystem::path path;
  std::string digest_hex;  // lower case, empty without a digest
  std::optional<std::string> last_error;
  std::uint16_t port = kDefaultRelayPort;
  bool has_digest = false;
  Digest digest{};
  RelayTokenSource source = RelayTokenSource::none;
};

// `<data>/core/browser_relay.json`
std::filesystem::path relay_config_path(const std::filesystem::path& data_dir);

// VELQUINE_BROWSER_RELAY_PORT: optional "+", decimal digits, 1..65535; anything else is unset.
std::optional<std::uint16_t> relay_port_from_env();
std::optional<std::uint16_t> parse_relay_port_text(std::string_view text);

// Creates the file with a new token when it is missing (0600, atomic, never replacing one that
// appeared meanwhile). Throws vq::Error with the creation messages.
void create_relay_config_if_missing(const std::filesystem::path& path, std::optional<std::uint16_t> port_override);
// A new token: the prefix and 48 lower-case hex digits.
std::string generate_pair_token();

// Loads the file; throws vq::Error "read relay config ..." / "parse relay config ...". A missing
// file is a state without digest and the not-found last error.
RelayConfigState load_relay_config(const std::filesystem::path& path, std::optional<std::uint16_t> port_override);

Digest sha256_digest(std::string_view text);
// 64 hex digits of either case, decoded; none otherwise.
std::optional<Digest> parse_digest_hex(std::string_view text);
// Constant-time: true only when a digest is known and SHA-256 of `candidate` equals it.
bool verify_pair_token(const RelayConfigState& state, std::string_view candidate);

struct RelayReloadRequest {
  std::optional<std::string> token_sha256;
  std::optional<std::string> plain_token;
  std::optional<std::string> pair_token;
  std::uint16_t port = 0;  // 0: none
};

struct RelayReloadOverride {
  FileFingerprint fingerprint;
  std::optional<Digest> digest;
  std::string digest_hex;
  std::optional<std::uint16_t> port;
};

// The override of a request, or none when it carries neither token nor port; throws
// "[INVALID_ARGUMENT] tokenSha256 must be 64 hex characters".
std::optional<RelayReloadOverride> parse_reload_request(const RelayReloadRequest& request, const FileFingerprint& now);
void merge_reload_override(RelayConfigState& state, const RelayReloadOverride& override_);

}  // namespace vq::relay

#include "common/json/strict.hpp"

template <>
struct vq::json::Record<vq::relay::PersistedBrowserRelayConfig> {
  using T = vq::relay::PersistedBrowserRelayConfig;
  static constexpr std::string_view name = "PersistedBrowserRelayConfig";
  static constexpr auto fields =
      std::tuple{json::def("schemaVersion", &T::schema_version),  json::def("port", &T::port),
                 json::opt("tokenSha256", &T::token_sha256),      json::opt("encryptedToken", &T::encrypted_token),
                 json::opt("plainToken", &T::plain_token),        json::opt("tokenUpdatedAt", &T::token_updated_at),
                 json::opt("lastExportDir", &T::last_export_dir), json::opt("lastExportedAt", &T::last_exported_at)};
};
