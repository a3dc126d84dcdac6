#pragma once
// The JSON file writer shared by the plain JSON stores: the value pretty-printed with a
// two-space indent (object keys in ascending order, no trailing newline), written through
// the atomic file writer with a "json.tmp" temporary unique to the write beside the target and the default
// file mode, so readers always see a complete document.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>

namespace vq {

// Replaces `target` with `value`. Throws vq::Error with "failed to create <folder>: ",
// "failed to encode <target>: ", "failed to write <temporary>: " or "failed to replace
// <target>: " followed by the error text; a failure leaves the previous file intact.
void write_json_file_atomically(const std::filesystem::path& target, const nlohmann::json& value);

}  // namespace vq
