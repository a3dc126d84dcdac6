#pragma once
// The dashboard's three observability panels of one data directory: what the agents' memory
// holds and how often it is recalled, how background executions behaved (task records), and
// how much team activity there is. Computing them reads many files, so readers get a cached
// copy that a background thread refreshes when the inputs' fingerprint moved.
//
//   ObservabilityCache cache(data_dir);
//   ObservabilityObjects o = cache.get();  // the first call computes; later ones never wait
//   cache.mark_stale();                     // after a recorded call: the next read refreshes
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq::analytics {

struct ObservabilityObjects {
  nlohmann::json memory;
  nlohmann::json execution;
  nlohmann::json collaboration;
};

// Every panel computed afresh. Unreadable folders and records only lower the counts.
ObservabilityObjects compute_observability(const std::filesystem::path& data_dir);

// Modification time (nanoseconds) and length of one file; none when it cannot be examined.
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t length = 0;
  bool operator==(const FileStamp&) const = default;
};

// The inputs' fingerprint: metadata of team and agent databases and of the tasks folder.
struct ObservabilitySnapshot {
  struct Folder {
    std::string name;
    std::vector<std::optional<FileStamp>> stamps;
    bool operator==(const Folder&) const = default;
  };
  std::vector<Folder> teams;
  std::vector<Folder> agents;
  std::optional<FileStamp> tasks;
  std::uint64_t task_version = 0;
  bool operator==(const ObservabilitySnapshot&) const = default;
};
ObservabilitySnapshot build_observability_snapshot(const std::filesystem::path& data_dir);

// Stale-while-revalidate reader of the panels. A copy is served for 9 seconds; after that, or
// after mark_stale, the next read still returns the copy and starts one refresh thread, which
// recomputes only when the snapshot changed (or the copy was marked stale).
class ObservabilityCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ObservabilityCache(std::filesystem::path data_dir, Clock clock = {});

  ObservabilityObjects get();
  void mark_stale();
  // Refreshes started so far (each runs on its own short-lived thread).
  std::uint64_t refreshes_started() const;
  // Waits until no refresh is running (tests; the daemon never waits).
  void wait_idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vq::analytics
