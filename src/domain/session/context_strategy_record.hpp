#pragma once
// Strict reading of the small nested records of a context strategy ("idleCompact",
// "storageGc", a scheme's parameters): every member is optional, unknown members are
// ignored, and a member of the wrong kind (a float or negative number for an integer, a
// number too wide for its field, anything but a boolean for a flag) spoils the whole record,
// which then keeps its defaults.
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace vq::strategy_record {

class StrictReader {
 public:
  explicit StrictReader(const nlohmann::json& object) : object_(object) {}

  bool ok() const { return ok_; }

  void flag(const char* key, bool& out) {
    if (const auto* v = find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        ok_ = false;
    }
  }

  template <typename T>
  void whole(const char* key, T& out) {
    const auto* v = find(key);
    if (!v) return;
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max)
      out = static_cast<T>(v->get<std::uint64_t>());
    else if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(v->get<std::int64_t>()) <= max)
      out = static_cast<T>(v->get<std::int64_t>());
    else
      ok_ = false;
  }

  void real(const char* key, double& out) {
    if (const auto* v = find(key)) {
      if (v->is_number())
        out = v->get<double>();
      else
        ok_ = false;
    }
  }

  const nlohmann::json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  void fail() { ok_ = false; }

 private:
  const nlohmann::json& object_;
  bool ok_ = true;
};

}  // namespace vq::strategy_record
