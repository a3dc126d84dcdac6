#include "common/util/shared_library.hpp"

#include "common/log/log.hpp"

#include <dlfcn.h>

namespace vq {

void* open_shared_library(std::initializer_list<const char*> names, int flags, std::string_view target,
                          std::string_view unavailable_message) {
  for (const char* name : names) {
    if (void* library = ::dlopen(name, RTLD_NOW | flags)) return library;
  }
  const char* error = ::dlerror();
  log::warn(target, unavailable_message, {{"error", error ? error : ""}});
  return nullptr;
}

}  // namespace vq
