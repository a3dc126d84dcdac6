#include "common/util/memory_trim.hpp"

#include <malloc.h>

namespace vq {

void release_freed_memory() noexcept { ::malloc_trim(0); }

}  // namespace vq
