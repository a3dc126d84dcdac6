#pragma once
// Libraries that only some work needs are opened with dlopen on first use instead of being linked.
#include <initializer_list>
#include <string_view>

namespace vq {

// The first of `names` that dlopen opens (RTLD_NOW | `flags`), or null once `unavailable_message`
// was logged as a warning under `target` with the loader's error.
void* open_shared_library(std::initializer_list<const char*> names, int flags, std::string_view target,
                          std::string_view unavailable_message);

}  // namespace vq
