#include "biz/services/file_vault_sync.hpp"

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

#include <array>
#include <limits>

namespace vq::services {
namespace {

using nlohmann::json;

struct Spelling {
  const char* camel;
  const char* snake;
};
constexpr Spelling kCiphertext{"ciphertextBase64", "ciphertext_base64"};
constexpr Spelling kNonce{"nonceBase64", "nonce_base64"};
constexpr Spelling kUpdatedAt{"updatedAtUnixMs", "updated_at_unix_ms"};
constexpr Spelling kChecksum{"checksumSha256", "checksum_sha256"};
constexpr std::array kSpellings{kCiphertext, kNonce, kUpdatedAt, kChecksum};

// The camelCase member when present (whatever its type), else the snake_case one.
const json* spelled(const json& object, const Spelling& s) {
  if (auto it = object.find(s.camel); it != object.end()) return &*it;
  if (auto it = object.find(s.snake); it != object.end()) return &*it;
  return nullptr;
}

std::optional<std::string> text_of(const json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> int64_of(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::uint64_t version_of(const json& object) {
  const auto it = object.find("version");
  if (it != object.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 1;
}

// The five normalised keys, then every other key of `source` except the snake_case spellings.
json normalised(const json& source, std::string ciphertext, std::string nonce, std::int64_t updated_at) {
  json out = {{"version", version_of(source)},
              {"ciphertextBase64", std::move(ciphertext)},
              {"nonceBase64", std::move(nonce)},
              {"updatedAtUnixMs", updated_at},
              {"checksumSha256", text_of(spelled(source, kChecksum)).value_or("")}};
  for (const auto& [key, value] : source.items()) {
    if (out.contains(key)) continue;
    bool snake = false;
    for (const auto& s : kSpellings) snake = snake || key == s.snake;
    if (!snake) out[key] = value;
  }
  return out;
}

const json* object_member(const json& payload, const char* key) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_object() ? &*it : nullptr;
}

// The envelope of a save request (the search of the vault route).
json find_envelope(const json& payload) {
  if (payload.is_object()) {
    for (const char* key : {"vault", "envelope", "vaultEnvelope"})
      if (const json* found = object_member(payload, key)) return *found;
    const json* text = nullptr;
    if (auto it = payload.find("vaultJson"); it != payload.end()) {
      text = &*it;
    } else if (auto snake = payload.find("vault_json"); snake != payload.end()) {
      text = &*snake;
    }
    if (text && text->is_string()) {
      json inner;
      try {
        inner = vq::json::parse_value(text->get_ref<const std::string&>());
      } catch (const std::exception& e) {
        throw Error(std::string("invalid vaultJson: ") + e.what());
      }
      if (!inner.is_object()) throw Error("vaultJson must decode to an object");
      return find_envelope(inner);
    }
    return payload;
  }
  throw Error("payload must be a JSON object");
}

}  // namespace

std::optional<json> read_vault_envelope(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto text = read_file(layout::vault_sync_path(data_dir), ec, kConfigReadBound, Links::follow);
  if (!text) return std::nullopt;
  const json stored = vq::json::parse_value_or_discarded(*text);
  if (!stored.is_object()) return std::nullopt;
  return normalised(stored, text_of(spelled(stored, kCiphertext)).value_or(""),
                    text_of(spelled(stored, kNonce)).value_or(""), int64_of(spelled(stored, kUpdatedAt)).value_or(0));
}

std::int64_t save_vault_envelope(const std::filesystem::path& data_dir, const json& payload,
                                 std::int64_t now_unix_ms) {
  const json envelope = find_envelope(payload);
  auto ciphertext = text_of(spelled(envelope, kCiphertext));
  auto nonce = text_of(spelled(envelope, kNonce));
  if (!ciphertext || !nonce || trim(*ciphertext).empty() || trim(*nonce).empty())
    throw Error("ciphertextBase64 and nonceBase64 are required");
  std::int64_t updated_at = int64_of(spelled(envelope, kUpdatedAt)).value_or(0);
  if (updated_at <= 0) updated_at = now_unix_ms;
  const json stored = normalised(envelope, std::move(*ciphertext), std::move(*nonce), updated_at);
  std::string bytes;
  try {
    bytes = stored.dump(2);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to serialize vault envelope: ") + e.what());
  }
  // Atomic and private: a crash never leaves half an envelope, and no other user can read it.
  AtomicWriteOptions options;
  options.dir_mode = std::nullopt;
  try {
    atomic_write_file(layout::vault_sync_path(data_dir), bytes, options);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to write vault_sync.json: ") + e.what());
  }
  return updated_at;
}

std::optional<json> FileVaultSyncService::read_vault_sync() { return read_vault_envelope(data_dir_); }

std::int64_t FileVaultSyncService::save_vault_sync(const json& request) {
  return save_vault_envelope(data_dir_, request, unix_ms());
}

}  // namespace vq::services
