#pragma once
// The one read of a feedback or capability-proposal list file (`capability_proposals.json` in
// the core folder and in each agent's memory folders), shared by the tools that append to a
// list, the feedback listing and resolution, and the usage analytics that gather every list.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vq::feedback {

// The list's text: not through a link at its name (a list is only ever replaced by renaming,
// so a link there was not put by us), only a regular file (a FIFO or device is refused at
// once, never waited on) and at most 64 MiB, a larger one failing with
// std::errc::file_too_large before it is read. None with `ec` set otherwise; an agent's tools
// can write its workspace's list, so every reader skips or refuses what this refuses.
std::optional<std::string> read_feedback_list_text(const std::filesystem::path& file, std::error_code& ec);

}  // namespace vq::feedback
