#include "domain/browser/url_policy.hpp"

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "common/util/decimal.hpp"
#include "common/util/unicode.hpp"

#include "domain/net/web_url.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

namespace vq::browser {

namespace {

// The ASCII marks that end a URL's run; any white space ends it too (`run_end`).
bool ends_run(char c) {
  switch (c) {
    case '"':
    case '#':
    case '\'':
    case ')':
    case '/':
    case '>':
    case '?':
    case ']':
    case '}': return true;
    default: return false;
  }
}

// Where the run starting at `pos` ends: before the first white-space character of any script
// (U+3000 and U+00A0 too) or mark of `ends_run`, or at the end of the text.
std::size_t run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (step.valid && (is_white_space(step.scalar) || (step.scalar < 0x80 && ends_run(static_cast<char>(step.scalar)))))
      break;
    pos += step.length;
  }
  return pos;
}

std::atomic<std::uint16_t> daemon_api_port{0};

struct UrlParts {
  std::string scheme;                                      // lower case
  std::uint16_t port = 0;                                  // explicit or the scheme's default
  std::string host;                                        // canonical, as a browser reads it; IPv6 in brackets
  std::string path;                                        // dot segments resolved, decoded, lower case
  std::vector<std::pair<std::string, std::string>> query;  // decoded
};

// The URL read as a browser reads it: "127.1", "2130706433" and "0x7f.0.0.1" are the host
// 127.0.0.1, "[0:0:0:0:0:0:0:1]" is [::1], an encoded or upper-case name is its lower-case name.
std::optional<UrlParts> parse_parts(std::string_view text) {
  auto parsed = net::parse_web_url(text);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.scheme = parsed->scheme;
  parts.host = ascii_lower(parsed->host);
  parts.path = to_lower(net::percent_decode(parsed->path));
  parts.port = parsed->port_or_default().value_or(0);
  // The query as a form reads it: "&"-separated pairs, "+" for a space, then decoded.
  std::string_view query = parsed->query ? std::string_view(*parsed->query) : std::string_view();
  const auto decode = [](std::string_view v) {
    std::string plus(v);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return net::percent_decode(plus);
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    parts.query.emplace_back(decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return parts;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The fixed hosts of the protected lists.
constexpr std::string_view kProductDomains[] = {"velquine.com", "velquine.ai"};
constexpr std::string_view kProviderSignInHosts[] = {"auth.openai.com", "auth0.openai.com"};
constexpr std::string_view kProductAuthPrefixes[] = {"auth.velquine.com", "oauth.velquine.com", "auth.velquine.ai",
                                                     "oauth.velquine.ai"};

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host == "[::1]" || host == "::1" ||
         host.starts_with("127.");
}

}  // namespace

void set_daemon_api_port(std::uint16_t port) noexcept { daemon_api_port.store(port); }

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t marker = text.find("://", pos);
    if (marker == std::string_view::npos) break;
    const std::size_t run_start = marker + 3;
    out.append(text.substr(pos, run_start - pos));
    const std::size_t end = run_end(text, run_start);
    const std::string_view run = text.substr(run_start, end - run_start);
    const std::size_t at = run.find('@');
    if (at == std::string_view::npos) {
      out.append(run);
    } else {
      out.append("***@");
      out.append(run.substr(at + 1));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::string> classify_protected_url(std::string_view url) {
  const std::string_view trimmed = trim(url);
  if (trimmed.empty()) return "empty-url";
  if (ascii_iequals(trimmed, "about:blank")) return std::nullopt;
  const auto parts = parse_parts(trimmed);
  if (!parts) return std::nullopt;
  if (parts->scheme == "chrome-error") return "chrome-error";
  if (parts->scheme != "http" && parts->scheme != "https") return "protected-or-unsupported-scheme";
  const std::string& host = parts->host;
  const std::string& path = parts->path;
  if (host == "chromewebstore.google.com" || (host == "chrome.google.com" && path.starts_with("/webstore")) ||
      (host == "microsoftedge.microsoft.com" && path.starts_with("/addons")))
    return "protected-extension-store";
  if ((host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1") &&
      (contains(path, "/callback") || contains(path, "/oauth") || contains(path, "/auth/callback") ||
       path.starts_with("/v1/auth/")))
    return "oauth-loopback-callback";
  const bool sign_in_host = std::find(std::begin(kProviderSignInHosts), std::end(kProviderSignInHosts), host) !=
                            std::end(kProviderSignInHosts);
  const bool product_auth = std::any_of(std::begin(kProductAuthPrefixes), std::end(kProductAuthPrefixes),
                                        [&](std::string_view p) { return std::string_view(host).starts_with(p); });
  const bool product_oauth_path = std::any_of(std::begin(kProductDomains), std::end(kProductDomains),
                                              [&](std::string_view d) { return contains(host, d); }) &&
                                  (contains(path, "/oauth") || contains(path, "/auth/callback"));
  if (sign_in_host || product_auth || product_oauth_path) return "velquine-oauth-endpoint";
  if (const std::uint16_t own = daemon_api_port.load(); own != 0 && parts->port == own && is_loopback_host(host))
    return "daemon-api";
  for (const auto& [key, value] : parts->query) {
    if (!ascii_iequals(key, "redirect_uri")) continue;
    const std::string v = to_lower(value);
    if (starts_with_any(v, {"dremvorn://", "velquine://"}) || (contains(v, "127.0.0.1") && contains(v, "callback")) ||
        (contains(v, "localhost") && contains(v, "callback")))
      return "oauth-callback-redirect";
  }
  return std::nullopt;
}

std::string validate_relay_navigation_url(std::string_view url) {
  const std::string_view trimmed = trim(url);
  if (trimmed.empty()) throw Error("[INVALID_ARGUMENT] url is required");
  if (ascii_iequals(trimmed, "about:blank")) return "about:blank";
  const auto parts = parse_parts(trimmed);
  if (!parts) throw Error("[PROTECTED_URL] invalid relay URL '" + std::string(trimmed) + "'");
  if (parts->scheme == "chrome-error")
    throw Error(
        "[NAVIGATION_ERROR] browser failed to load target URL (chrome-error page; check host/port reachability or "
        "network)");
  if (parts->scheme != "http" && parts->scheme != "https")
    throw Error("[PROTECTED_URL] scheme '" + parts->scheme + ":' is blocked in browser relay");
  if (auto reason = classify_protected_url(trimmed))
    throw Error("[PROTECTED_URL] target URL blocked by velquine browser relay policy (" + *reason + ")");
  return std::string(trimmed);
}

std::string normalize_browser_url(std::string_view url) {
  const std::string_view trimmed = trim(url);
  if (trimmed.empty()) throw Error("[INVALID_ARGUMENT] url is required");
  const std::string lower = to_lower(trimmed);
  if (starts_with_any(lower, {"http://", "https://", "data:"}) || lower == "about:blank") {
    if (classify_protected_url(trimmed) == "daemon-api")
      throw Error("[PROTECTED_URL] url must not address the velquine daemon API");
    return std::string(trimmed);
  }
  throw Error("[INVALID_ARGUMENT] url must start with http://, https://, data: or about:blank");
}

std::optional<std::uint64_t> parse_relay_tab_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  const auto value = parse_unsigned_decimal(trimmed);
  if (!value || *value == 0)
    throw Error("[INVALID_ARGUMENT] relay tabId '" + std::string(trimmed) + "' must be a positive integer");
  return *value;
}

std::optional<std::uint64_t> resolve_relay_tab_id(const std::optional<std::string>& given,
                                                  const std::optional<std::string>& remembered) {
  return parse_relay_tab_id(given ? given : remembered);
}

std::optional<std::string> relay_navigation_error(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find("url");
  if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string& url = it->get_ref<const std::string&>();
  const auto reason = classify_protected_url(url);
  if (!reason) return std::nullopt;
  const std::string shown = redact_url_credentials(url);
  if (*reason == "chrome-error")
    return "[NAVIGATION_ERROR] browser failed to load target URL (chrome-error page: " + shown +
           "; check host/port reachability or network)";
  return "[PROTECTED_URL] page navigated to blocked internal or OAuth URL: " + shown;
}

std::vector<std::string> redacted_text_list(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array)
    if (item.is_string()) out.push_back(redact_url_credentials(item.get_ref<const std::string&>()));
  return out;
}

const std::vector<std::string>& query_attribute_whitelist() {
  static const std::vector<std::string> names{"href",     "src",           "aria-label",   "title", "alt",
                                              "role",     "data-testid",   "type",         "value", "placeholder",
                                              "disabled", "aria-expanded", "aria-selected"};
  return names;
}

bool is_query_attribute(std::string_view name) {
  const auto& names = query_attribute_whitelist();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace vq::browser
