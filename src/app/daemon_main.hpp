#pragma once
// Process entry of `velquined`: the supervisor switch, the command line, the pinning of the
// data directory while the process is single-threaded, and the one async runtime that runs
// the daemon's main task.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli.hpp"

namespace vq::app {

inline constexpr const char* kSupervisorSwitch = "--velquine-process-supervisor";

// Returns the process exit status.
int daemon_main(int argc, char** argv);

// When `daemon_main` was entered (the start-up step times count from it).
std::chrono::steady_clock::time_point daemon_main_entered();

// Pins VELQUINE_DATA_DIR (the --data-dir value first, then the resolved directory). Must run
// before any thread exists. Throws when the environment refuses the value.
void install_process_env(const Args& args);

// The first step of the main task: confirms the pinning agrees with the command line and
// returns the data directory. Throws vq::Error with the pinning messages.
std::filesystem::path check_pinned_data_dir(const Args& args);

// Runs the process as the supervisor of one sandboxed child (the whole argument list, program
// path and switch included) and returns its exit status.
int run_process_supervisor(const std::vector<std::string>& argv);

}  // namespace vq::app
