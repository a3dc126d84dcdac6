#pragma once
// A text to send: its own, or one shared by everyone it goes to (an event's frame for every
// client of the event), which a transport refers to rather than copies.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vq {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string own) : own_(std::move(own)) {}  // NOLINT: a text converts
  SharedText(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}  // NOLINT
  std::string_view view() const noexcept { return shared_ ? std::string_view(*shared_) : std::string_view(own_); }
  std::size_t size() const noexcept { return view().size(); }
  // The shared text; none for a text of its own.
  const std::shared_ptr<const std::string>& shared() const noexcept { return shared_; }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
};

}  // namespace vq
