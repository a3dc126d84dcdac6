#pragma once
// The budget of one walk over folders that a request names (a project listing, a search of file
// contents, a scan for skills): a number of entries and a time, both required, and the request
// itself, so that no tree (a deep one, a loop of links, a folder that reads as itself) keeps a
// walk going after its caller has gone. A walk takes one unit per entry it looks at and stops,
// keeping what it found, as soon as take() says no.
#include <chrono>
#include <cstddef>

namespace vq {

// What a walk on a request may spend unless it states a smaller bound of its own.
inline constexpr std::size_t kRequestWalkEntries = 100'000;
inline constexpr std::chrono::milliseconds kRequestWalkTime{10'000};

class WalkBudget {
 public:
  WalkBudget(std::size_t max_entries, std::chrono::milliseconds max_time) noexcept;

  // One more entry. False once the walk must end: its entries are spent, its time is up, or
  // the request it serves has ended (the blocking job's awaiter was cancelled). Stays false.
  bool take() noexcept;
  // True once take() has said no.
  bool spent() const noexcept { return spent_; }

 private:
  std::size_t left_;
  std::chrono::steady_clock::time_point deadline_;
  bool spent_ = false;
};

}  // namespace vq
