#include "infra/file_settings_repository/settings_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"

namespace vq::settings_files {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::generic_category().message(err); }

std::optional<std::string> read_bytes(const fs::path& path, std::error_code& ec) {
  ec.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<nlohmann::json> read_json_lenient(const fs::path& path) {
  std::error_code ec;
  auto bytes = read_bytes(path, ec);
  if (!bytes) return std::nullopt;
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string json_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // Parse errors quote the text last read, which may be a piece of a secret.
  if (auto quote = text.find("; last read: "); quote != std::string_view::npos) text = text.substr(0, quote);
  return std::string(text);
}

namespace {
std::string encode(const fs::path& path, const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw Error("failed to encode " + path.string() + ": " + json_error_text(e));
  }
}
}  // namespace

void write_json_file(const fs::path& path, const nlohmann::json& value) {
  atomic_write_file(path, encode(path, value), AtomicWriteOptions::settings());
}

void write_storage_json(const fs::path& path, const nlohmann::json& value) {
  std::string text = encode(path, value);
  atomic_write_file(path, text, AtomicWriteOptions::storage());
}

namespace {
// Length of the UTF-8 white-space character starting at `s[i]` (0 when none).
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = s.substr(i);
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto sp : kSpaces)
    if (rest.substr(0, sp.size()) == sp) return sp.size();
  return 0;
}
}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over one character (ASCII, or a 2- or 3-byte white space).
    std::size_t n = 0;
    for (std::size_t len : {1u, 2u, 3u}) {
      if (end - begin < len) break;
      if (space_at(text, end - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string trimmed_string(const nlohmann::json& value) {
  if (!value.is_string()) return {};
  return std::string(trim(value.get_ref<const std::string&>()));
}

}  // namespace vq::settings_files
