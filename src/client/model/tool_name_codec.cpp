#include "client/model/tool_name_codec.hpp"

#include "domain/tool/tool_ids.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/util/digest.hpp"
#include "common/util/unicode.hpp"

namespace vq::model {

namespace {

constexpr std::size_t kMaxEncodedBytes = 64;
constexpr std::size_t kShortenedPrefixChars = 44;

// Shortened names live for the whole process so that a later turn still decodes them.
struct ShortenedToolNameRegistry {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::string> names;
};

ShortenedToolNameRegistry& shortened_registry() {
  static ShortenedToolNameRegistry registry;
  return registry;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string decode_markers(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  std::size_t i = 0;
  while (i < m.size()) {
    if (m[i] != '_') {
      out.push_back(m[i++]);
      continue;
    }
    const std::string_view rest = m.substr(i);
    if (starts_with(rest, "_dot_")) {
      out.push_back('.');
      i += 5;
    } else if (starts_with(rest, "_at_")) {
      out.push_back('@');
      i += 4;
    } else if (starts_with(rest, "_slash_")) {
      out.push_back('/');
      i += 7;
    } else if (starts_with(rest, "_colon_")) {
      out.push_back(':');
      i += 7;
    } else {
      out.push_back('_');
      i += starts_with(rest, "__") ? 2 : 1;
    }
  }
  return out;
}

std::string dotted_key(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  std::string out(s);
  for (char& c : out) {
    if (c == '/' || c == ':' || c == '_') c = '.';
  }
  return out;
}

}  // namespace

std::string encode_tool_name(std::string_view tool_id) {
  std::string e;
  e.reserve(tool_id.size() * 2);
  for (char c : tool_id) {
    switch (c) {
      case '.': e += "_dot_"; break;
      case '/': e += "_slash_"; break;
      case ':': e += "_colon_"; break;
      case '@': e += "_at_"; break;
      case '_': e += "__"; break;
      default: e.push_back(c);
    }
  }
  if (e.size() <= kMaxEncodedBytes) return e;
  std::string shortened;
  for (char c : e) {
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    if (shortened.size() == kShortenedPrefixChars) break;
    shortened.push_back(c);
  }
  shortened += "_h_";
  shortened += sha256_hex(tool_id).substr(0, 16);
  auto& registry = shortened_registry();
  {
    std::unique_lock lock(registry.mutex);
    registry.names.insert_or_assign(shortened, std::string(tool_id));
  }
  return shortened;
}

ToolNameCodec build_tool_name_codec(const std::vector<ToolDefinition>& definitions) {
  ToolNameCodec codec;
  for (const auto& d : definitions) {
    codec.tool_ids.push_back(d.name);
    if (codec.forward.count(d.name)) continue;
    std::string encoded = encode_tool_name(d.name);
    codec.reverse.insert_or_assign(encoded, d.name);
    codec.forward.emplace(d.name, std::move(encoded));
  }
  return codec;
}

std::string decode_tool_name(std::string_view name, const ToolNameCodec& codec) {
  if (starts_with(name, "functions.")) name.remove_prefix(10);
  const std::string m(trim(name));

  std::string c;
  if (auto it = codec.reverse.find(m); it != codec.reverse.end()) {
    c = it->second;
  } else if (std::find(codec.tool_ids.begin(), codec.tool_ids.end(), m) != codec.tool_ids.end()) {
    // A tool's own id as given (drivers may pass ids such as "mcp__fs__read_file" on as they
    // are): reading its "__" as an escaped "_" would name a tool the turn does not have.
    c = m;
  } else if (m.find("_dot_") != std::string::npos || m.find("__") != std::string::npos ||
             m.find("_at_") != std::string::npos || m.find("_slash_") != std::string::npos ||
             m.find("_colon_") != std::string::npos || m.find("_h_") != std::string::npos) {
    std::optional<std::string> known;
    {
      auto& registry = shortened_registry();
      std::shared_lock lock(registry.mutex);
      if (auto r = registry.names.find(m); r != registry.names.end()) known = r->second;
    }
    c = known ? *known : decode_markers(m);
  } else {
    c = m;
  }

  if (!codec.forward.empty() && !codec.forward.count(c)) {
    // Walked in definition order so that the choice does not depend on hashing.
    const std::string normalized = normalize_dotted_name(c);
    for (const auto& id : codec.tool_ids) {
      if (normalize_dotted_name(id) == normalized) {
        c = id;
        break;
      }
    }
  }
  for (const auto& id : codec.tool_ids) {
    if (id == c) return c;
  }
  // An empty name would end-match every id; it must not pick a tool by accident.
  const std::string key = dotted_key(c);
  if (key.empty()) return c;
  for (const auto& id : codec.tool_ids) {
    const std::string k = dotted_key(id);
    if (k.empty()) continue;
    if (k == key || ends_with(k, key) || ends_with(key, k)) return id;
  }
  return c;
}

}  // namespace vq::model
