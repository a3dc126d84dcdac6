#pragma once
// Lists that keep each value once, in the order values arrive, at constant cost per value: a
// list filled from what a caller sends (references in a tool call, lines of a transcript, file
// paths) must not cost a scan of itself for every value, or work grows with its square.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vq {

// The hash of a path for these lists (the standard library gives paths a hash_value only).
struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

// Each value once, where it first arrived.
template <class T, class Hash = std::hash<T>>
class UniqueList {
 public:
  // False (nothing changes) when the value is in the list already.
  bool add(T value) {
    if (!seen_.insert(value).second) return false;
    items_.push_back(std::move(value));
    return true;
  }
  bool contains(const T& value) const { return seen_.contains(value); }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  const std::vector<T>& items() const noexcept { return items_; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  // The values in order; the list is left empty.
  std::vector<T> take() {
    seen_.clear();
    return std::exchange(items_, {});
  }
  // A list returned where a vector is wanted hands its values over.
  operator std::vector<T>() && { return take(); }  // NOLINT: implicit by design

 private:
  std::vector<T> items_;
  std::unordered_set<T, Hash> seen_;
};

// Each key once, where it last arrived, with the value it last came with: adding a key again
// moves it to the end.
template <class K, class V, class Hash = std::hash<K>>
class LatestList {
 public:
  void add(K key, V value) {
    latest_[key] = log_.size();
    log_.emplace_back(std::move(key), std::move(value));
  }
  bool empty() const noexcept { return latest_.empty(); }
  std::size_t size() const noexcept { return latest_.size(); }
  // The keys and values in the order of their last arrival.
  std::vector<std::pair<K, V>> items() const {
    std::vector<std::pair<K, V>> out;
    out.reserve(latest_.size());
    for (std::size_t i = 0; i < log_.size(); ++i)
      if (latest_.at(log_[i].first) == i) out.push_back(log_[i]);
    return out;
  }

 private:
  std::vector<std::pair<K, V>> log_;
  std::unordered_map<K, std::size_t, Hash> latest_;
};

}  // namespace vq
