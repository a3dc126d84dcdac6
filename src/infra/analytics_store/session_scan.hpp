#pragma once
// Reads of the per-agent session databases (agents/*/session.db) for usage analytics. The
// daemon may be writing to them at the same time: files are opened read-only, and a file that
// cannot be read live is read from a private copy. Full scans keep a per-file result keyed by
// the file's and its write-ahead log's size and modification time, so unchanged files are
// never reopened.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::analytics {

struct ScannedTurn {
  std::string id, session_id, status;
  std::int64_t created_at_unix_ms = 0;
  std::optional<std::int64_t> completed_at_unix_ms;
  std::optional<std::string> metadata_json;
};

struct ScannedMessage {
  std::string id, session_id;
  std::optional<std::string> turn_id;
  std::string role, content;
  std::int64_t created_at_unix_ms = 0;
  std::optional<std::string> metadata_json;
};

struct SessionDbSnapshot {
  std::string label;  // "agents/<folder>"
  std::string stamp;  // "<size>:<mtime ns>", empty when unknown
  std::vector<std::pair<std::string, std::string>> sessions;  // (session id, project id)
  std::vector<ScannedTurn> turns;
  std::vector<ScannedMessage> messages;
};

// (path, label) of every agents/<folder>/session.db that exists, in listing order.
std::vector<std::pair<std::filesystem::path, std::string>> list_agent_session_databases(
    const std::filesystem::path& root);

std::vector<SessionDbSnapshot> scan_session_databases(const std::filesystem::path& root);

}  // namespace vq::analytics
