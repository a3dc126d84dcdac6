#pragma once
// The daemon's main task: the start-up sequence, serving or smoke mode, and shutdown.
#include <cstdint>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"

namespace vq {
class FileSettingsRepository;
}

namespace vq::app {

// Runs the whole life of the daemon on the current runtime. `argv` is the process's argument
// list. Throws vq::Error with the text that the process prints after "Error: ".
rt::Task<void> run_daemon(std::vector<std::string> argv);

// The media task executor's poll interval: "mediaPollIntervalMs" of core/models.json as stored
// when it is an unsigned integer of at least 1000, otherwise 5000. Throws when the file cannot
// be read.
std::uint64_t media_poll_interval_ms(FileSettingsRepository& settings);

}  // namespace vq::app
