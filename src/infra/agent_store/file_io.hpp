#pragma once
// File helpers of the agent store: whole-file reads, the serialised atomic write of
// `agent.json`, and the file stamp that keys the profile cache.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vq::agent_store {

// Reads a whole file of at most `limit` bytes; sets `ec` on failure (file_too_large past it).
std::string read_whole_file(const std::filesystem::path& path, std::error_code& ec, std::size_t limit);

// One lock per agent folder, held by every writer of that agent's `agent.json` (the
// read path's write-back and a save), so a save is never interleaved with another write.
// Re-entrant: a save reads the profile back while holding it.
std::recursive_mutex& agent_write_lock(const std::filesystem::path& agent_dir);

// Writes `agent.json` (pretty text) atomically: readers see the old or the new file, never
// a half-written one. Throws vq::Error with the system's text.
void write_agent_json(const std::filesystem::path& agent_json, std::string_view text);

// The metadata of one file: none when it cannot be read, else its modification time in
// nanoseconds, its size and its inode (an atomic rewrite changes the inode even when time
// and size look the same).
struct FileMark {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileMark&) const = default;
};
// The mark of one file; none when it cannot be read. Take it before reading the file, so a
// change made meanwhile shows as a different mark next time.
std::optional<FileMark> file_mark(const std::filesystem::path& path);
// agent.json, memory.db and memory.db-wal of the agent's folder, in this order.
struct AgentFileStamp {
  std::array<std::optional<FileMark>, 3> files;
  bool operator==(const AgentFileStamp&) const = default;
};
AgentFileStamp agent_file_stamp(const std::filesystem::path& agent_dir);

}  // namespace vq::agent_store
