#include "infra/browser_relay/relay_config.hpp"

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/digest.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::relay {

namespace fs = std::filesystem;

PersistedBrowserRelayConfig read_browser_relay_config(std::string_view text) {
  return json::from_text<PersistedBrowserRelayConfig>(text);
}

std::string write_browser_relay_config(const PersistedBrowserRelayConfig& config) { return json::to_text(config, 2); }

FileFingerprint file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileFingerprint f;
  f.exists = true;
  f.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  f.length = static_cast<std::uint64_t>(st.st_size);
  return f;
}

fs::path relay_config_path(const fs::path& data_dir) { return data_dir / "core" / "browser_relay.json"; }

std::optional<std::uint16_t> parse_relay_port_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading zeros are digits like any other; only the value has to fit.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> relay_port_from_env() {
  const char* value = std::getenv("VELQUINE_BROWSER_RELAY_PORT");
  if (!value) return std::nullopt;
  return parse_relay_port_text(value);
}

Digest sha256_digest(std::string_view text) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::optional<Digest> parse_digest_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

namespace {

std::string digest_hex(const Digest& d) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// RFC 3339 in UTC with "+00:00" and the clock's fractional seconds.
std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns % 1'000'000'000));
  return std::string(head) + frac + "+00:00";
}

}  // namespace

std::string generate_pair_token() {
  const std::string first = uuid_v4_simple();
  const std::string second = uuid_v4_simple();
  return std::string(kPairTokenPrefix) + first + second.substr(0, 16);
}

void create_relay_config_if_missing(const fs::path& path, std::optional<std::uint16_t> port_override) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  const fs::path dir = path.parent_path();
  if (dir.empty()) throw Error("invalid relay config path: " + path.string());
  fs::create_directories(dir, ec);
  if (ec) throw Error("create relay config dir " + dir.string() + ": " + os_error_text(ec));
  std::uint16_t port = kDefaultRelayPort;
  if (port_override && *port_override != 0) {
    port = *port_override;
  } else if (auto env = relay_port_from_env()) {
    port = *env;
  }
  PersistedBrowserRelayConfig doc;
  doc.port = port;
  const std::string token = generate_pair_token();
  doc.token_sha256 = sha256_hex(token);
  doc.plain_token = token;
  doc.token_updated_at = now_rfc3339();
  const std::string bytes = write_browser_relay_config(doc) + "\n";

  const fs::path temp = dir / ("." + path.filename().string() + ".tmp." + uuid_v4());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("create temp relay config " + temp.string() + ": " + os_error_text(errno));
  auto fail_with = [&](std::string message) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw Error(std::move(message));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with("write temp relay config: " + os_error_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail_with("write temp relay config: " + os_error_text(errno));
  if (::fchmod(fd, 0600) != 0) fail_with("chmod 0600 temp relay config: " + os_error_text(errno));
  ::close(fd);
  // A link never replaces a file that appeared meanwhile; that one is kept.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return;
    throw Error("rename relay config " + path.string() + ": " + os_error_text(err));
  }
  ::unlink(temp.c_str());
}

RelayConfigState load_relay_config(const fs::path& path, std::optional<std::uint16_t> port_override) {
  RelayConfigState state;
  state.path = path;
  state.fingerprint = file_fingerprint(path);
  auto fallback_port = [&]() -> std::uint16_t {
    if (port_override) return *port_override;
    if (auto env = relay_port_from_env()) return *env;
    return kDefaultRelayPort;
  };
  if (!state.fingerprint.exists) {
    state.port = fallback_port();
    state.source = RelayTokenSource::none;
    state.last_error = "browser_relay.json not found at " + path.string();
    return state;
  }
  std::error_code ec;
  constexpr std::size_t kMaxConfigBytes = 1 << 20;  // a settings file; anything larger is not one
  auto text = read_file(path, ec, kMaxConfigBytes, Links::follow);
  if (!text) throw Error("read relay config " + path.string() + ": " + os_error_text(ec));
  PersistedBrowserRelayConfig doc;
  try {
    doc = read_browser_relay_config(*text);
  } catch (const std::exception& e) {
    throw Error("parse relay config " + path.string() + ": " + e.what());
  }
  state.port = port_override ? *port_override : doc.port != 0 ? doc.port : fallback_port();

  auto present = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    const std::string_view t = trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (auto digest_text = present(doc.token_sha256)) {
    if (auto digest = parse_digest_hex(*digest_text)) {
      state.digest = *digest;
      state.has_digest = true;
      state.digest_hex = digest_hex(*digest);
      state.source = RelayTokenSource::file_digest;
    } else {
      state.source = RelayTokenSource::none;
      state.last_error = "browser_relay.json contains invalid tokenSha256 (expected 64 hex chars)";
    }
  } else if (auto token = present(doc.plain_token)) {
    state.digest = sha256_digest(*token);
    state.has_digest = true;
    state.digest_hex = digest_hex(state.digest);
    state.source = RelayTokenSource::file_plain_token;
  } else if (doc.encrypted_token) {
    state.source = RelayTokenSource::encrypted_only;
    state.last_error =
        "browser_relay.json contains encryptedToken without tokenSha256; push tokenSha256 via POST "
        "/api/v1/browser/relay/reload or write tokenSha256 to file";
  } else {
    state.source = RelayTokenSource::none;
    state.last_error = "browser_relay.json does not contain tokenSha256 or plainToken";
  }
  return state;
}

bool verify_pair_token(const RelayConfigState& state, std::string_view candidate) {
  if (candidate.empty() || !state.has_digest) return false;
  const Digest got = sha256_digest(candidate);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ state.digest[i]);
  return diff == 0;
}

std::optional<RelayReloadOverride> parse_reload_request(const RelayReloadRequest& request, const FileFingerprint& now) {
  auto present = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    const std::string_view t = trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  RelayReloadOverride out;
  out.fingerprint = now;
  if (auto digest_text = present(request.token_sha256)) {
    const auto digest = parse_digest_hex(*digest_text);
    if (!digest) throw Error("[INVALID_ARGUMENT] tokenSha256 must be 64 hex characters");
    out.digest = *digest;
    out.digest_hex = digest_hex(*digest);
  } else if (auto token = present(request.pair_token) ? present(request.pair_token) : present(request.plain_token)) {
    out.digest = sha256_digest(*token);
    out.digest_hex = digest_hex(*out.digest);
  }
  if (request.port != 0) out.port = request.port;
  if (!out.digest && !out.port) return std::nullopt;
  return out;
}

void merge_reload_override(RelayConfigState& state, const RelayReloadOverride& o) {
  if (o.port) state.port = *o.port;
  if (!o.digest) return;
  const bool file_has_own =
      state.source == RelayTokenSource::file_digest || state.source == RelayTokenSource::file_plain_token;
  if (state.fingerprint == o.fingerprint || !file_has_own) {
    state.digest = *o.digest;
    state.digest_hex = o.digest_hex;
    state.has_digest = true;
    state.source = RelayTokenSource::reload_override;
    state.last_error.reset();
  }
}

}  // namespace vq::relay
