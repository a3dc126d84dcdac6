#include "infra/extension/bundle_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/util/decimal.hpp"
#include "common/error.hpp"
#include "common/fs/regular_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kCopyBuffer = 8192;
constexpr std::size_t kGzipInput = 32768;

// The archive content errors; wrapped once with the fixed prefix at the top.
struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

// The archive file through one gzip member, cut after the stream cap plus one byte.
class GzipStream {
 public:
  explicit GzipStream(int fd) : fd_(fd) {
    std::memset(&z_, 0, sizeof z_);
    // 16 + MAX_WBITS: a gzip wrapper, header and CRC-32/length trailer checked by zlib.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
      ::close(fd_);
      throw ArchiveError("cannot initialize gzip decoder");
    }
  }
  ~GzipStream() {
    inflateEnd(&z_);
    ::close(fd_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Up to n bytes; 0 at the end of the stream (or at the cap).
  std::size_t read(char* out, std::size_t n) {
    if (left_ == 0 || done_) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out == n && !done_) {
      if (need_input_) {
        if (fill() == 0) throw ArchiveError("gzip stream ended early");
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc == Z_BUF_ERROR) {
        need_input_ = true;  // no progress without more input
      } else if (rc != Z_OK) {
        throw ArchiveError(std::string("gzip: ") + (z_.msg ? z_.msg : "corrupt stream"));
      } else {
        need_input_ = false;
      }
    }
    const std::size_t got = n - z_.avail_out;
    left_ -= got;
    return got;
  }
  bool cap_reached() const { return left_ == 0; }

 private:
  ssize_t fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, in_.data(), in_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw ArchiveError(errno_text(errno));
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(got);
      return got;
    }
  }

  int fd_;
  z_stream z_;
  std::array<char, kGzipInput> in_{};
  std::uint64_t left_ = kMaxTarStreamBytes + 1;
  bool done_ = false;
  bool need_input_ = true;
};

// Exactly n bytes: true; nothing at all: false; a part: "truncated tar stream".
bool read_tar_block(GzipStream& in, char* buf, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    const std::size_t got = in.read(buf + have, n - have);
    if (got == 0) {
      if (have == 0) return false;
      throw ArchiveError("truncated tar stream");
    }
    have += got;
  }
  return true;
}

void skip(GzipStream& in, std::uint64_t n, const char* truncated) {
  std::array<char, kCopyBuffer> buf{};
  while (n > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    if (!read_tar_block(in, buf.data(), want)) throw ArchiveError(truncated);
    n -= want;
  }
}

std::uint64_t padding_of(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

struct Pending {
  std::optional<std::string> pax_path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> long_name;
};

void parse_pax(std::string_view body, std::optional<std::string>& path,
               std::optional<std::uint64_t>& size) {
  std::size_t offset = 0;
  while (offset < body.size()) {
    const std::size_t space = body.find(' ', offset);
    if (space == std::string_view::npos) return;
    const std::string_view digits = body.substr(offset, space - offset);
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() || length == 0 ||
        length > body.size() - offset) {
      return;
    }
    // A record too short to reach past its own space has no body: parsing ends there.
    if (offset + length <= space + 1) return;
    std::string_view record = body.substr(space + 1, offset + length - space - 1);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    const std::size_t eq = record.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
      if (key == "size") {
        if (const auto v = parse_unsigned_decimal(value)) size = *v;
      } else if (key == "path" && is_valid_utf8(value)) {
        path = std::string(value);
      }
    }
    offset += length;
  }
}

// The components of a safe relative entry path ("." and empty components dropped).
std::vector<std::string> safe_components(std::string_view path) {
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos || path.starts_with("/")) {
    throw ArchiveError("archive entry must have a safe relative path");
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") throw ArchiveError("archive entry must have a safe relative path");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// Creates the folders of `parts` below `root` one by one, refusing anything but a folder
// on the way (nothing else can exist there, since the archive never makes links). A file in
// the way fails with the system's own "File exists".
fs::path make_dirs(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  fs::path p = root;
  for (std::size_t i = 0; i < count; ++i) {
    p /= parts[i];
    if (::mkdir(p.c_str(), 0777) == 0) continue;
    const int err = errno;
    if (err != EEXIST) throw ArchiveError(errno_text(err));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw ArchiveError(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) throw ArchiveError(errno_text(EEXIST));
  }
  return p;
}

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw ArchiveError(errno_text(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void extract_file(GzipStream& in, const fs::path& staging, const std::vector<std::string>& parts,
                  std::uint64_t size) {
  const fs::path dir = make_dirs(staging, parts, parts.size() - 1);
  const fs::path file = dir / parts.back();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw ArchiveError(errno_text(errno));
  std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  std::array<char, kCopyBuffer> buf{};
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    std::size_t have = 0;
    while (have < want) {
      const std::size_t got = in.read(buf.data() + have, want - have);
      if (got == 0) throw ArchiveError("truncated archive entry");
      have += got;
    }
    write_all(fd, buf.data(), want);
    left -= want;
  }
  const int raw = *guard;
  *guard = -1;
  if (::close(raw) != 0) throw ArchiveError(errno_text(errno));
}

bool checksum_ok(const std::array<char, kBlock>& header, std::uint64_t stored) {
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || (signed_sum >= 0 && static_cast<std::uint64_t>(signed_sum) == stored);
}

fs::path extract(GzipStream& in, const fs::path& staging) {
  Pending pending;
  std::uint64_t extracted = 0;
  std::uint64_t entries = 0;
  std::array<char, kBlock> header{};
  for (;;) {
    if (!read_tar_block(in, header.data(), kBlock)) break;
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; })) break;
    const std::string_view h(header.data(), kBlock);
    if (!checksum_ok(header, parse_tar_number(h.substr(148, 8)))) throw ArchiveError("invalid tar header checksum");
    std::uint64_t size = parse_tar_number(h.substr(124, 12));
    if (pending.size) size = *pending.size;
    pending.size.reset();
    const std::uint64_t padding = padding_of(size);
    const char type = header[156];
    if (type == 'L' || type == 'x' || type == 'g') {
      if (size > kMaxTarMetadataBytes) throw ArchiveError("tar metadata entry too large");
      std::string body(static_cast<std::size_t>(size), '\0');
      if (size > 0 && !read_tar_block(in, body.data(), body.size())) throw ArchiveError("truncated tar metadata");
      skip(in, padding, "truncated tar padding");
      if (type == 'L') {
        const std::string name = body.substr(0, body.find('\0'));
        if (!is_valid_utf8(name)) throw ArchiveError("invalid utf8 in GNU long name");
        pending.long_name = name;
      } else if (type == 'x') {
        std::optional<std::string> path;
        std::optional<std::uint64_t> pax_size;
        parse_pax(body, path, pax_size);
        if (path) pending.pax_path = std::move(path);
        pending.size = pax_size;
      }
      continue;
    }
    const bool is_file = type == '0' || type == '\0';
    if (!is_file && type != '5') throw ArchiveError("archive contains a link or special file");
    if (++entries > kMaxArchiveEntries) throw ArchiveError("archive has too many entries");
    std::string path;
    if (pending.pax_path) {
      path = *pending.pax_path;
    } else if (pending.long_name) {
      path = std::move(*pending.long_name);
      pending.long_name.reset();
    } else {
      const std::string prefix = parse_tar_path_field(h.substr(345, 155));
      path = parse_tar_path_field(h.substr(0, 100));
      if (!prefix.empty()) path = prefix + "/" + path;
    }
    const std::vector<std::string> parts = safe_components(path);
    if (type == '5') {
      make_dirs(staging, parts, parts.size());
      skip(in, size, "truncated tar stream");
    } else {
      if (parts.empty()) throw ArchiveError("archive file path must not be empty");
      if (size > kMaxExtractedBytes - extracted) throw ArchiveError("bundle exceeds 256 MiB after extraction");
      extracted += size;
      extract_file(in, staging, parts, size);
    }
    skip(in, padding, "truncated tar stream");
    pending.pax_path.reset();
    pending.size.reset();
  }
  // Whatever follows the archive's end is read, so the cap also bounds trailing data.
  std::array<char, kCopyBuffer> sink{};
  while (in.read(sink.data(), sink.size()) > 0) {
  }
  if (in.cap_reached()) throw ArchiveError("tar stream exceeds extraction limit");

  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(staging / "manifest.json", ec))) return staging;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(staging, ec)) top.push_back(e.path());
  if (top.size() == 1 && fs::is_directory(fs::symlink_status(top[0], ec)) &&
      fs::is_regular_file(fs::symlink_status(top[0] / "manifest.json", ec))) {
    return top[0];
  }
  throw ArchiveError("archive manifest.json is missing");
}

}  // namespace

std::uint64_t parse_tar_number(std::string_view field) {
  if (!field.empty() && static_cast<unsigned char>(field[0]) == 0x80) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < field.size(); ++i) v = (v << 8) + static_cast<unsigned char>(field[i]);
    return v;
  }
  field = field.substr(0, field.find('\0'));
  if (!is_valid_utf8(field)) throw ArchiveError("invalid utf8 in tar numeric field");
  field = trim(field);
  if (field.empty()) return 0;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v, 8);
  if (ec != std::errc{} || end != field.data() + field.size()) throw ArchiveError("invalid octal in tar header");
  return v;
}

std::string parse_tar_path_field(std::string_view field) {
  field = field.substr(0, field.find('\0'));
  if (!is_valid_utf8(field)) throw ArchiveError("invalid utf8 in tar path");
  return std::string(field);
}

fs::path extract_bundle_archive(const fs::path& archive, const fs::path& staging) {
  std::error_code ec;
  if (!staging.has_parent_path()) throw Error("[STORAGE] cannot create bundle staging directory: no parent");
  fs::create_directories(staging.parent_path(), ec);
  if (ec) throw Error("[STORAGE] cannot create bundle staging directory: " + os_error_text(ec));
  if (::mkdir(staging.c_str(), 0777) != 0) {
    throw Error("[STORAGE] cannot create bundle staging directory: " + errno_text(errno));
  }
  const int fd = open_regular_file(archive, O_RDONLY, ec);
  if (fd < 0) throw Error("[STORAGE] cannot read bundle download: " + os_error_text(ec));
  try {
    GzipStream in(fd);
    return extract(in, staging);
  } catch (const ArchiveError& e) {
    throw Error(std::string("[INVALID_ARGUMENT] invalid bundle archive: ") + e.what());
  }
}

}  // namespace vq::extension
