#pragma once
// Named operating-system threads that run one job beside the runtime (cache refreshers, the
// analytics warm-up) and that nobody joins. They are counted, so that the process can wait for
// them before it exits: a job still running while static objects are destroyed would use them
// after they are gone.
#include <chrono>
#include <functional>
#include <string>

namespace vq::rt {

// Starts `job` on a new thread named `name` (at most 15 characters are kept) and lets it run
// on its own. False (and `job` not run) when the thread could not be started. An exception that
// leaves `job` is swallowed.
bool start_background_thread(std::string name, std::function<void()> job);

// Waits until every background thread has ended or `limit` passed; true when none runs.
bool wait_background_threads(std::chrono::milliseconds limit);

}  // namespace vq::rt
