#include "app/process_hygiene.hpp"

#include <malloc.h>
#include <sys/stat.h>

namespace vq::app {

void harden_process() {
  ::umask(077);
  // A fixed threshold also turns off glibc's dynamic one.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace vq::app
