#pragma once
// Process-wide settings made once at start, before any thread or file exists.

namespace vq::app {

// - umask 077: the data directory holds chat history, settings with provider keys and logs
//   with chat text; nothing the daemon creates is readable by other users (files 0600,
//   folders 0700).
// - Large allocations always come from (and go back to) the system directly, instead of
//   glibc raising its threshold after the first large free and keeping the peak in its heaps.
void harden_process();

}  // namespace vq::app
