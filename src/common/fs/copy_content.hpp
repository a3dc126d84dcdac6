#pragma once
// Copying a file's content between two open descriptors without holding it in memory: the
// kernel copies (copy_file_range, which may share blocks), holes stay holes, and only where that
// is not possible does a bounded buffer carry the bytes. Blocking.
#include <system_error>

namespace vq {

// Copies the whole of `from` (from offset 0, whatever its position) to `to` at offset 0 and sets
// `to`'s size to `from`'s. Returns the first error, or none.
std::error_code copy_file_content(int from, int to);

// True when the two descriptors hold the same bytes (read through one bounded buffer each); the
// read error in `ec` otherwise, with false.
bool same_file_content(int a, int b, std::error_code& ec);

}  // namespace vq
