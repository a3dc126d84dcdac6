#include "domain/extension/bundle_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/util/digest.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail_errno(int err) { throw Error(os_error_text(std::error_code(err, std::generic_category()))); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("sha256 init failed");
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  void update_u64(std::uint64_t v) {
    std::array<char, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    update(std::string_view(le.data(), le.size()));
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

struct Walk {
  Sha256 hash;
  BundleDigest result;
};

// Feeds a regular file's size and contents; the top-level manifests are kept as hashed.
void feed_file(Walk& walk, const fs::path& file, const std::string& rel) {
  std::error_code ec;
  const int fd = open_regular_file(file, O_RDONLY, ec, Links::refuse_last);
  if (fd < 0) {
    if (ec == std::errc::too_many_symbolic_link_levels || is_not_regular_file_error(ec))
      throw Error("[INVALID_ARGUMENT] bundle contains symbolic link or special file");
    throw Error(os_error_text(ec));
  }
  std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_errno(errno);
  if (!S_ISREG(st.st_mode)) throw Error("[INVALID_ARGUMENT] bundle contains symbolic link or special file");
  const bool keep = rel == "manifest.json" || rel == "bundle.json";
  std::string kept;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A manifest is kept whole to be read: one past the bound of a manifest is refused before a
  // byte of it is held (a sparse file costs no disk, only the memory it would fill).
  if (keep && size > kConfigReadBound)
    throw Error("[INVALID_ARGUMENT] " + rel + " is larger than " + std::to_string(kConfigReadBound >> 20) + " MiB");
  walk.hash.update_u64(size);
  std::array<char, 16384> buf{};
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    walk.hash.update(chunk);
    if (keep && chunk.size() > kConfigReadBound - kept.size())
      throw Error("bundle file changed while hashing: " + utf8_lossy(file.native()));
    if (keep) kept.append(chunk);
    total += chunk.size();
  }
  // The size fed must describe the bytes fed.
  if (total != size) throw Error("bundle file changed while hashing: " + utf8_lossy(file.native()));
  if (keep) (rel == "manifest.json" ? walk.result.manifest_json : walk.result.bundle_json) = std::move(kept);
}

void walk_dir(Walk& walk, const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(os_error_text(ec));
    entries.push_back(it->path());
  }
  if (ec) throw Error(os_error_text(ec));
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const fs::path& entry : entries) {
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) throw Error(os_error_text(ec));
    const bool is_dir = fs::is_directory(status);
    if (!is_dir && !fs::is_regular_file(status)) {
      throw Error("[INVALID_ARGUMENT] bundle contains symbolic link or special file");
    }
    const std::string rel = prefix + entry.filename().native();
    if (!is_valid_utf8(rel)) throw Error("[INVALID_ARGUMENT] bundle paths must be UTF-8");
    walk.hash.update_u64(rel.size());
    walk.hash.update(rel);
    walk.hash.update(std::string_view(is_dir ? "\x01" : "\x00", 1));
    if (is_dir) {
      walk_dir(walk, entry, rel + "/");
    } else {
      feed_file(walk, entry, rel);
    }
  }
}

}  // namespace

BundleDigest compute_bundle_digest(const fs::path& folder) {
  Walk walk;
  walk_dir(walk, folder, "");
  walk.result.digest = walk.hash.hex();
  return std::move(walk.result);
}

}  // namespace vq::extension
