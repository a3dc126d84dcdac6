#pragma once
// Which addresses the browser tools may drive, and how addresses are shown: the built-in
// browser's check, the stricter policy for the user's own browser (the relay), the labels of
// protected addresses, and the removal of credentials from every address in a text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::browser {

// The text with the user information of every address ("user:pass@" after "://") replaced by
// "***@". Never fails.
std::string redact_url_credentials(std::string_view text);

// The port of the daemon's own API listener on loopback: addresses on it are never driven (a
// page there could act with the desktop's access). Set once at start-up; 0 means none.
void set_daemon_api_port(std::uint16_t port) noexcept;

// Why an address must not be driven ("empty-url", "chrome-error",
// "protected-or-unsupported-scheme", "protected-extension-store", "oauth-loopback-callback",
// "velquine-oauth-endpoint", "oauth-callback-redirect", "daemon-api"), or none.
std::optional<std::string> classify_protected_url(std::string_view url);

// The relay's policy: the accepted address (about:blank in lower case, else the trimmed text)
// or a thrown vq::Error ("[INVALID_ARGUMENT]", "[NAVIGATION_ERROR]", "[PROTECTED_URL]").
std::string validate_relay_navigation_url(std::string_view url);

// The built-in browser's check: http, https, data: or about:blank, case kept; otherwise throws
// "[INVALID_ARGUMENT] url is required" / "[INVALID_ARGUMENT] url must start with ...";
// the daemon's own API gives "[PROTECTED_URL] url must not address the velquine daemon API".
std::string normalize_browser_url(std::string_view url);

// A tab id the model passed: none when absent or blank; the positive decimal number; else
// throws "[INVALID_ARGUMENT] relay tabId '<text>' must be a positive integer".
std::optional<std::uint64_t> parse_relay_tab_id(const std::optional<std::string>& text);
// The given id text, else the remembered one, parsed as above.
std::optional<std::uint64_t> resolve_relay_tab_id(const std::optional<std::string>& given,
                                                  const std::optional<std::string>& remembered);

// The failure a page answer's "url" shows (a browser error page or a protected page), or none.
std::optional<std::string> relay_navigation_error(const nlohmann::json& answer);

// The string elements of a JSON array, each redacted; other elements are skipped.
std::vector<std::string> redacted_text_list(const nlohmann::json& array);

// The attribute names a page query may extract, in order (13 names).
const std::vector<std::string>& query_attribute_whitelist();
bool is_query_attribute(std::string_view name);

}  // namespace vq::browser
