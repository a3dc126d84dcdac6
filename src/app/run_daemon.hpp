#pragma once
// The daemon's main task: the start-up sequence, serving or smoke mode, and shutdown.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/runtime/runtime.hpp"

namespace vq::app {

// Runs the whole life of the daemon on the current runtime. `argv` is the process's argument
// list. Throws vq::Error with the text that the process prints after "Error: ".
rt::Task<void> run_daemon(std::vector<std::string> argv);

// The media task executor's poll interval from the root settings document:
// "mediaPollIntervalMs" when it is an unsigned integer of at least 1000, otherwise 5000.
std::uint64_t media_poll_interval_ms(const nlohmann::json& root_settings);

}  // namespace vq::app
