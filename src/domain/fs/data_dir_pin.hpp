#pragma once
// Pinning of the data directory into VELQUINE_DATA_DIR, so every later lookup sees one value.
// The command-line entry wraps these: pin while the process is still single-threaded, verify
// first thing on the runtime.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vq::layout {

inline constexpr const char* kDataDirEnv = "VELQUINE_DATA_DIR";

// Sets VELQUINE_DATA_DIR to `data_dir_option` when given, resolves the data directory (which then
// finds that value first) and sets the variable to the result. Returns the result. Must run before
// any other thread exists. Throws vq::Error naming the variable and value when the environment
// refuses the value; the caller stops the process.
std::filesystem::path pin_data_dir(const std::optional<std::filesystem::path>& data_dir_option);

// Confirms the pinning: fails with "VELQUINE_DATA_DIR is not pinned; call install_process_env before
// the async runtime starts" when the variable is unset, not UTF-8 or blank; resolves the directory;
// when `data_dir_option` is given, fails with "data dir <absolute option> does not match pinned
// VELQUINE_DATA_DIR <resolved>" unless both name the same path. Returns the resolved directory.
std::filesystem::path verify_pinned_data_dir(const std::optional<std::filesystem::path>& data_dir_option);

}  // namespace vq::layout
