#pragma once
// Failures travel as text that starts with a bracketed upper-case code, e.g.
// "[INVALID_ARGUMENT] steer message must not be empty". `Error` carries such a text through
// exceptions, with the kind of its code read once; boundaries (HTTP, RPC, Connect) answer by
// that kind. Callers may still test a text for a code by substring (has_error_code).
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vq {

// "[CODE] message".
std::string error_text(std::string_view code, std::string_view message);
[[noreturn]] void fail(std::string_view code, std::string_view message);

// The first "[UPPER_CASE]" code found anywhere in `text`, without brackets; "" when none.
std::string_view error_code(std::string_view text) noexcept;
// True when `text` contains "[" + code + "]" (codes are tested by substring).
bool has_error_code(std::string_view text, std::string_view code) noexcept;

// True when `text` contains any of `needles` as a substring.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) noexcept;

// The kinds a failure text is sorted into by the bracketed codes it contains, wherever they
// stand; the kinds are tested in this order and the first with a contained code wins.
enum class ErrorKind {
  not_found,          // [NOT_FOUND] [ITEM_NOT_FOUND] [TASK_NOT_FOUND]
  permission_denied,  // [PERMISSION_DENIED] [FORBIDDEN] [FORBIDDEN_IN_PHASE]
  already_exists,     // [ALREADY_EXISTS]
  conflict,           // [CONFLICT] [CYCLE_DETECTED]
  unavailable,        // [UNAVAILABLE]
  invalid_argument,   // [INVALID_ARGUMENT] [INVALID_SCHEDULE] [INVALID_STATE_TRANSITION]
                      // [FAILED_PRECONDITION] [OVERFLOW]
  storage,            // [STORAGE]
  setup_required,     // [MODEL_NOT_CONFIGURED] [INVALID_CONFIG], only when none of the above: a
                      // setting to make or repair first
  other,              // none of the above: no code the boundaries know
};
// One of the first seven kinds; none when the text contains none of their codes.
std::optional<ErrorKind> classify_error_code(std::string_view text) noexcept;
// Every text's kind: classify_error_code's, else setup_required, else invalid_argument for the
// chat runtime's one check without a code ("user content cannot be empty"), else other.
ErrorKind error_kind(std::string_view text) noexcept;

// A failure: its "[CODE] message" text, and the kind of that text, read once when it is made.
class Error : public std::runtime_error {
 public:
  explicit Error(std::string text) : std::runtime_error(std::move(text)), kind_(error_kind(what())) {}
  // The first bracketed code in the text ("NOT_FOUND"), or "" when there is none.
  std::string_view code() const noexcept;
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// How a failure text maps onto HTTP: first match of the code table wins.
struct HttpErrorClass {
  int status;             // 404, 403, 409, 503, 400, 412 (a model to configure first) or 500
  std::string_view code;  // "not_found", "permission_denied", ... , "storage_error"
};
HttpErrorClass http_error_class(ErrorKind kind) noexcept;
// The Connect variant: same table, but ALREADY_EXISTS gives "already_exists" and anything
// unmatched gives "internal" ([STORAGE] stays "storage_error").
HttpErrorClass connect_error_class(ErrorKind kind) noexcept;
// The same for a text: of its error_kind.
HttpErrorClass classify_http_error(std::string_view text) noexcept;
HttpErrorClass classify_connect_error(std::string_view text) noexcept;

// {"error":<code>,"message":<text>,"success":false}
std::string rest_error_body(std::string_view code, std::string_view text);
// {"code":<code>,"message":<text>}
std::string rpc_error_body(std::string_view code, std::string_view text);

}  // namespace vq
