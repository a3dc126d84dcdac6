#pragma once
// Rewrites the tool ids that older versions stored inside messages' metadata_json
// ("@velquine/core/file.read", "read_task", ...) to the scoped form the registry knows
// ("@velquine.core:file.read").
#include <string>
#include <string_view>

#include "infra/sqlite/sqlite.hpp"

namespace vq::migration {

// The scoped form of a stored tool id; empty for a blank one.
std::string canonical_core_tool_id(std::string_view id);
// Rewrites the ids in the messages of one session database; never fails (a failing statement
// or an unreadable row leaves those rows as they were).
void rewrite_stored_tool_ids(sqlite::Connection& conn);

}  // namespace vq::migration
