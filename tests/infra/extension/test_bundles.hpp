#pragma once
// Builds bundle archives in tests: tar entries written byte by byte (ustar headers, GNU long
// names, pax headers, any type flag) and gzip-compressed with zlib.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq::test {

struct TarEntry {
  std::string name;
  std::string content;
  char type = '0';
  std::string prefix = {};
  // Written in the size field instead of content.size() (content is written as is).
  std::int64_t declared_size = -1;
  bool signed_checksum = false;  // checksum over signed bytes
  bool bad_checksum = false;
};

inline std::string tar_header(const TarEntry& e) {
  std::string h(512, '\0');
  std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  const std::uint64_t size = e.declared_size >= 0 ? static_cast<std::uint64_t>(e.declared_size) : e.content.size();
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  h[156] = e.type;
  std::memcpy(h.data() + 257, "ustar", 6);
  h[263] = '0';
  h[264] = '0';
  std::memcpy(h.data() + 345, e.prefix.data(), std::min<std::size_t>(e.prefix.size(), 155));
  std::memset(h.data() + 148, ' ', 8);
  long sum = 0;
  for (char c : h) sum += e.signed_checksum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  if (e.bad_checksum) sum += 1;
  std::snprintf(h.data() + 148, 8, "%06lo", sum);
  h[155] = ' ';
  return h;
}

inline std::string tar_entry(const TarEntry& e) {
  std::string out = tar_header(e) + e.content;
  out.append((512 - e.content.size() % 512) % 512, '\0');
  return out;
}

// A pax "x" header whose records are "key=value" pairs.
inline TarEntry pax_entry(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [k, v] : records) {
    const std::string rest = " " + k + "=" + v + "\n";
    std::size_t len = rest.size() + 1;
    while (std::to_string(len).size() + rest.size() != len) ++len;
    body += std::to_string(len) + rest;
  }
  return TarEntry{"pax", body, 'x'};
}

// The entries then two zero blocks (unless `end_blocks` says otherwise).
inline std::string make_tar(const std::vector<TarEntry>& entries, int end_blocks = 2) {
  std::string out;
  for (const TarEntry& e : entries) out += tar_entry(e);
  out.append(static_cast<std::size_t>(512 * end_blocks), '\0');
  return out;
}

inline std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A package archive: one top folder holding the files (path relative to the folder, content).
inline std::string package_targz(const std::string& folder,
                                 const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<TarEntry> entries{{folder + "/", "", '5'}};
  for (const auto& [path, content] : files) entries.push_back(TarEntry{folder + "/" + path, content});
  return gzip(make_tar(entries));
}

}  // namespace vq::test
