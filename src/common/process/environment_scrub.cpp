#include "common/process/environment_scrub.hpp"

#include "common/process/proc_stat.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace vq::process {
namespace {

// The start and end addresses of the initial environment block: fields 50 and 51 of
// /proc/self/stat (counting the name in parentheses, which may hold spaces, as one field).
bool environment_block(std::uintptr_t& start, std::uintptr_t& end) {
  std::istringstream fields(proc_stat_after_name("self"));
  std::vector<std::string> after;  // field 3 onwards
  for (std::string f; fields >> f;) after.push_back(f);
  constexpr std::size_t kEnvStart = 50 - 3, kEnvEnd = 51 - 3;
  if (after.size() <= kEnvEnd) return false;
  try {
    start = static_cast<std::uintptr_t>(std::stoull(after[kEnvStart]));
    end = static_cast<std::uintptr_t>(std::stoull(after[kEnvEnd]));
  } catch (const std::exception&) {
    return false;
  }
  return start != 0 && end > start;
}

}  // namespace

int scrub_environment_values(std::initializer_list<std::string_view> names) {
  int scrubbed = 0;
  std::uintptr_t start = 0, end = 0;
  if (environment_block(start, end)) {
    char* const first = reinterpret_cast<char*>(start);
    char* const last = reinterpret_cast<char*>(end);
    for (char* entry = first; entry < last;) {
      const std::size_t length = ::strnlen(entry, static_cast<std::size_t>(last - entry));
      const std::string_view text(entry, length);
      for (std::string_view name : names) {
        if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
          std::memset(entry + name.size() + 1, 0, text.size() - name.size() - 1);
          ++scrubbed;
        }
      }
      entry += length + 1;
    }
  }
  for (std::string_view name : names) ::unsetenv(std::string(name).c_str());
  return scrubbed;
}

}  // namespace vq::process
