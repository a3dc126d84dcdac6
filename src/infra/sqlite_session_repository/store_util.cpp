#include "infra/sqlite_session_repository/store_util.hpp"

#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"

namespace vq::session {

std::string_view trim_space(std::string_view text) noexcept { return vq::trim(text); }

std::int64_t now_unix_ms() noexcept { return vq::unix_ms(); }

std::string new_short_id(std::string_view prefix) { return std::string(prefix) + vq::short_hex(16); }

}  // namespace vq::session
