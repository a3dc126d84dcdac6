#pragma once
// Temporary files that a killed process left beside the settings it was writing
// ("models.json.tmp", ".models.json.txn.<pid>.<ns>") and in the attachment store (an upload
// being received, ".upload-XXXXXX", and the metadata temporaries). Nothing writes them before
// start-up ends, so whatever exists then is stale.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vq::app {

bool is_stale_temporary_name(std::string_view name) noexcept;
// ".upload-" and the six letters or digits that make the name unique.
bool is_stale_upload_name(std::string_view name) noexcept;
// Removes such files (regular files only, links never followed) from the data directory, its
// `core` folder and its `attachments` folder; returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& data_dir);

}  // namespace vq::app
