#include "app/process_hygiene.hpp"

#include <malloc.h>
#include <sys/stat.h>

namespace vq::app {

void harden_process() {
  ::umask(077);
  // A fixed threshold also turns off glibc's dynamic one.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // No fast bins: the small blocks a request frees would be merged again in one sweep
  // (malloc_consolidate) at the next larger allocation, which a turn makes dozens of times; the
  // per-thread caches still serve repeated small sizes without locking.
  ::mallopt(M_MXFAST, 0);
}

}  // namespace vq::app
