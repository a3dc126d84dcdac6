#include "infra/plugin/plugin_http_prepare.hpp"

#include <cerrno>

#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/network_url.hpp"
#include "domain/net/loopback.hpp"

namespace vq::plugin {
namespace {

constexpr std::string_view kPlaceholder = "{{credential}}";
constexpr std::string_view kMediaPrefix = "media://";
constexpr std::string_view kMismatchedHost = "[PERMISSION_DENIED] credential cannot be sent to mismatched host";
constexpr std::uint32_t kMaxTimeLimitMs = 120'000;
constexpr std::uint32_t kDefaultTimeLimitMs = 30'000;

bool has_placeholder(std::string_view text) { return text.find(kPlaceholder) != std::string_view::npos; }
bool has_placeholder_in(const std::optional<std::string>& text) { return text && has_placeholder(*text); }

bool placeholder_used(const HttpRequest& r) {
  if (has_placeholder(r.url)) return true;
  for (const auto& [name, value] : r.headers)
    if (has_placeholder(name) || has_placeholder(value)) return true;
  if (!r.body) return false;
  if (const auto* text = std::get_if<std::string>(&*r.body)) return has_placeholder(*text);
  for (const FormPart& part : std::get<std::vector<FormPart>>(*r.body)) {
    if (has_placeholder(part.name) || has_placeholder_in(part.filename) || has_placeholder_in(part.content_type)) return true;
    if (!part.value.starts_with(kMediaPrefix) && has_placeholder(part.value)) return true;
  }
  return false;
}

// Every placeholder replaced by `credential`; an empty credential means "not used" (copy).
std::string substitute(std::string text, std::string_view credential) {
  if (credential.empty()) return text;
  return replace_all(std::move(text), kPlaceholder, credential);
}

std::string strip_trailing_dots(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Rust-style names of the kind of a file error ("entity not found"); the wording is ours to keep stable.
std::string error_kind_text(const std::error_code& ec) {
  // A file that is there but no regular file says what it is ("a FIFO, not a regular file");
  // its codes are not errno values.
  if (ec.category() == file_kind_category()) return ec.message();
  switch (ec.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ELOOP: return "a link on its path";
    case EFBIG: return "larger than " + std::to_string(kWholeReadBound >> 20) + " MiB";
    default: return ascii_lower(ec.message());
  }
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::variant<PreparedPart, std::string> prepare_part(FormPart part, const std::vector<MediaHandleEntry>& media,
                                                     std::string_view credential) {
  PreparedPart out;
  out.name = substitute(std::move(part.name), credential);
  if (!part.value.starts_with(kMediaPrefix)) {
    out.value = substitute(std::move(part.value), credential);
    return out;
  }
  const std::string_view handle = std::string_view(part.value).substr(kMediaPrefix.size());
  const MediaHandleEntry* entry = nullptr;
  for (const MediaHandleEntry& e : media)
    if (e.handle == part.value || e.handle == handle) {
      entry = &e;
      break;
    }
  if (!entry) return "[INVALID_ARGUMENT] media handle `" + std::string(handle) + "` was not provided";
  out.media = true;
  out.filename = trimmed_non_empty(part.filename);
  if (!out.filename) out.filename = trimmed_non_empty(entry->file_name);
  out.content_type = trimmed_non_empty(part.content_type);
  if (!out.content_type) out.content_type = trimmed_non_empty(entry->media_type);
  if (out.filename) out.filename = substitute(std::move(*out.filename), credential);
  if (out.content_type) out.content_type = substitute(std::move(*out.content_type), credential);
  if (const auto* bytes = std::get_if<std::string>(&entry->content)) {
    out.value = *bytes;
  } else {
    // The file was resolved to its real path inside the call's folders: a link anywhere on it
    // now means it was swapped since, and what is not a regular file is refused without waiting.
    std::error_code ec;
    auto data = read_file(std::get<std::filesystem::path>(entry->content), ec, kWholeReadBound, Links::refuse_any);
    if (!data)
      return "[INVALID_ARGUMENT] failed to read media handle `" + entry->handle + "` (" + error_kind_text(ec) + ")";
    out.value = std::move(*data);
  }
  return out;
}

// The provider proxy's client, or the failure message.
std::variant<HttpClientSettings, std::string> provider_proxy_client(std::string_view proxy) {
  auto route = proxy_route_from_url(proxy);
  if (!route) return std::string("[INVALID_ARGUMENT] invalid provider proxy");
  return HttpClientSettings::fixed(std::move(*route));
}

}  // namespace

std::string replace_all(std::string text, std::string_view needle, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + needle.size();
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

std::optional<std::string> host_key(std::string_view url) {
  auto parsed = extension::parse_url(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return strip_trailing_dots(std::move(parsed->host));
}

bool credential_host_allowed(std::string_view url, const std::vector<std::string>& outbound_domains,
                             const std::optional<std::string>& allowed_base_url) {
  bool wildcard = false;
  std::vector<std::string_view> specific;
  for (const std::string& entry : outbound_domains) {
    const std::string_view t = trim(entry);
    if (t == "*" || t == "*.*" || t == "*.") {
      wildcard = true;
    } else if (!t.empty()) {
      specific.push_back(t);
    }
  }
  const auto key = host_key(url);
  bool base_match = false;
  if (allowed_base_url && !trim(*allowed_base_url).empty()) {
    const auto base_key = host_key(trim(*allowed_base_url));
    base_match = key && base_key && *key == *base_key;
  }
  if (wildcard || specific.empty() || base_match) return base_match;
  if (!key) return false;
  for (std::string_view entry : specific) {
    if (entry.starts_with("*.")) entry.remove_prefix(2);
    const std::string domain = strip_trailing_dots(ascii_lower(entry));
    if (domain.empty()) continue;
    if (*key == domain) return true;
    if (key->size() > domain.size() && key->ends_with(domain) && (*key)[key->size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

std::chrono::milliseconds plugin_http_time_limit(std::optional<std::uint32_t> timeout_ms) noexcept {
  return std::chrono::milliseconds(timeout_ms ? std::min(*timeout_ms, kMaxTimeLimitMs) : kDefaultTimeLimitMs);
}

std::variant<PreparedHttpRequest, std::string> prepare_plugin_http_request(const PluginHttpContext& context,
                                                                           HttpRequest request) {
  if (!extension::network_allows_url(context.network, request.url))
    return "[PERMISSION_DENIED] network access to " + request.url + " is not declared in manifest";

  std::string credential;  // trimmed; empty when the placeholder is not used
  if (context.credential_placeholder && placeholder_used(request)) {
    if (context.credential) credential = std::string(trim(*context.credential));
    if (credential.empty()) return std::string("[AUTH_REQUIRED] missing credential");
    auto parsed = extension::parse_url(request.url);
    if (!parsed || has_placeholder(parsed->scheme) || has_placeholder(parsed->user) ||
        has_placeholder(parsed->password) || has_placeholder(parsed->host))
      return std::string(kMismatchedHost);
    if (!credential_host_allowed(request.url, context.network.outboundDomains, context.allowed_base_url))
      return std::string(kMismatchedHost);
  }

  PreparedHttpRequest out;
  out.method = std::move(request.method);
  out.url = substitute(request.url, credential);
  if (!credential.empty()) {
    const auto before = host_key(request.url);
    const auto after = host_key(out.url);
    if (!after || after != before || !extension::network_allows_url(context.network, out.url))
      return std::string(kMismatchedHost);
  }
  for (auto& [name, value] : request.headers)
    out.headers.emplace_back(substitute(std::move(name), credential), substitute(std::move(value), credential));
  if (request.body) {
    if (auto* text = std::get_if<std::string>(&*request.body)) {
      out.body = std::make_shared<const PreparedBody>(substitute(std::move(*text), credential));
    } else {
      std::vector<PreparedPart> parts;
      for (FormPart& part : std::get<std::vector<FormPart>>(*request.body)) {
        auto prepared = prepare_part(std::move(part), context.media_handles, credential);
        if (auto* failure = std::get_if<std::string>(&prepared)) return std::move(*failure);
        parts.push_back(std::move(std::get<PreparedPart>(prepared)));
      }
      out.body = std::make_shared<const PreparedBody>(std::move(parts));
    }
  }
  out.time_limit = plugin_http_time_limit(request.timeout_ms);

  if (!context.clients) return std::string("failed to build HTTP client: no HTTP clients were given");
  if (net::is_loopback_url(out.url)) {
    out.client = context.clients->loopback_client;
  } else if (context.provider_proxy && !trim(*context.provider_proxy).empty()) {
    auto client = provider_proxy_client(trim(*context.provider_proxy));
    if (auto* failure = std::get_if<std::string>(&client)) return std::move(*failure);
    out.client = std::move(std::get<HttpClientSettings>(client));
  } else {
    out.client = context.clients->default_client;
  }
  out.network = context.network;
  out.credential = context.credential;
  return out;
}

}  // namespace vq::plugin
