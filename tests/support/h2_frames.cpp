#include "support/h2_frames.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>

namespace vq::test::h2 {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto len = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(len >> 16);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

namespace {
// An HPACK integer with a 7-bit prefix.
void hpack_length(std::string& out, std::size_t n) {
  if (n < 127) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(127);
  n -= 127;
  while (n >= 128) {
    out += static_cast<char>((n % 128) | 128);
    n /= 128;
  }
  out += static_cast<char>(n);
}

std::string be32(std::uint32_t v) {
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(v >> shift);
  return p;
}
}  // namespace

std::string hpack_field(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  hpack_length(out, name.size());
  out += name;
  hpack_length(out, value.size());
  out += value;
  return out;
}

std::string hpack_indexed(std::string_view name, std::string_view value) {
  std::string out(1, '\x40');
  hpack_length(out, name.size());
  out += name;
  hpack_length(out, value.size());
  out += value;
  return out;
}

std::string request_block(std::string_view method, std::string_view path) {
  return hpack_field(":method", method) + hpack_field(":scheme", "http") + hpack_field(":path", path) +
         hpack_field(":authority", "127.0.0.1");
}

std::string settings(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entries) {
  std::string p;
  for (auto [id, value] : entries) {
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id);
    p += be32(value);
  }
  return p;
}

std::string window_increment(std::uint32_t n) { return be32(n & 0x7fffffff); }

std::string priority_spec(std::uint32_t depends_on, std::uint8_t weight) {
  return be32(depends_on & 0x7fffffff) + std::string(1, static_cast<char>(weight));
}

std::string error_code(std::uint32_t code) { return be32(code); }

std::vector<Frame> parse_frames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes[i])); };
    const std::size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + len) break;
    frames.push_back({std::uint8_t(bytes[3]), std::uint8_t(bytes[4]),
                      ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8),
                      std::string(bytes.substr(9, len))});
    bytes.remove_prefix(9 + len);
  }
  return frames;
}

bool has_frame(const std::vector<Frame>& frames, std::uint8_t type) {
  return std::any_of(frames.begin(), frames.end(), [type](const Frame& f) { return f.type == type; });
}

std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> answer_fields(const std::vector<Frame>& frames) {
  std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> out;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return out;
  for (const auto& f : frames) {
    if (f.type != kHeaders) continue;
    const auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    std::size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (n < 0) break;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        out[f.stream].emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                   std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if (n == 0 && left == 0) break;
    }
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
}

std::map<std::uint32_t, std::string> answer_statuses(const std::vector<Frame>& frames) {
  std::map<std::uint32_t, std::string> out;
  for (const auto& [stream, fields] : answer_fields(frames))
    for (const auto& [name, value] : fields)
      if (name == ":status") out[stream] = value;
  return out;
}

namespace {
std::uint32_t be32_at(std::string_view p, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(p[at + i]);
  return v;
}
}  // namespace

std::optional<std::uint32_t> goaway_code(const std::vector<Frame>& frames) {
  for (const auto& f : frames)
    if (f.type == kGoaway && f.payload.size() >= 8) return be32_at(f.payload, 4);
  return std::nullopt;
}

std::map<std::uint32_t, std::uint32_t> resets(const std::vector<Frame>& frames) {
  std::map<std::uint32_t, std::uint32_t> out;
  for (const auto& f : frames)
    if (f.type == kRst && f.payload.size() == 4) out[f.stream] = be32_at(f.payload, 0);
  return out;
}

std::optional<std::uint32_t> setting(const std::vector<Frame>& frames, std::uint16_t id) {
  for (const auto& f : frames) {
    if (f.type != kSettings || (f.flags & 1) != 0) continue;
    for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
      if (((std::uint16_t(std::uint8_t(f.payload[at])) << 8) | std::uint8_t(f.payload[at + 1])) == id)
        return be32_at(f.payload, at + 2);
    return std::nullopt;
  }
  return std::nullopt;
}

bool answer_ended(const std::vector<Frame>& frames, std::uint32_t stream) {
  return std::any_of(frames.begin(), frames.end(), [stream](const Frame& f) {
    return f.stream == stream && (f.type == kHeaders || f.type == kData) && (f.flags & kEndStream) != 0;
  });
}

}  // namespace vq::test::h2
