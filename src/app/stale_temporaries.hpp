#pragma once
// Temporary files that a killed process left beside the settings it was writing
// ("models.<unique>.json.tmp", ".models.json.txn.<pid>.<ns>") and in the attachment store (an upload
// being received, ".upload-XXXXXX", and the metadata temporaries). Nothing writes them before
// start-up ends, so whatever exists then is stale; the attachment store, which can hold many
// thousands of files, is swept after readiness, and there only what was last written before
// this process started counts.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vq::app {

bool is_stale_temporary_name(std::string_view name) noexcept;
// ".upload-" and the six letters or digits that make the name unique.
bool is_stale_upload_name(std::string_view name) noexcept;
// Removes such files (regular files only, links never followed) from the data directory and its
// `core` folder; returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& data_dir);
// How long before `started` a file's time may lie and still count as this process's: file times
// come from the kernel's coarse clock, so an upload begun just after readiness can carry a time
// a tick before it. Nothing of a killed process is lost by sparing it: the next start sweeps it.
inline constexpr std::chrono::seconds kStaleTemporaryMargin{2};
// The same in the `attachments` folder, for files last modified more than the margin before
// `started` (uploads this process receives meanwhile are left alone).
std::size_t remove_stale_attachment_temporaries(const std::filesystem::path& data_dir,
                                                std::chrono::system_clock::time_point started);

}  // namespace vq::app
