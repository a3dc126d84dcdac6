#include "common/net/bounded_answer.hpp"

#include <curl/curl.h>

namespace vq::net {

std::string answer_bound_text(std::uint64_t bound) {
  return "the answer passed its bound of " + std::to_string(bound) + " bytes";
}

void BoundedAnswer::attach(void* curl) {
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BoundedAnswer::on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
}

std::size_t BoundedAnswer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  // Any count short of n ends the transfer; 0 says so plainly.
  return static_cast<BoundedAnswer*>(self)->take(std::string_view(data, n)) ? n : 0;
}

bool BoundedAnswer::take(std::string_view piece) {
  if (passed_) return false;
  const std::uint64_t room = bound_ > received_ ? bound_ - received_ : 0;
  if (piece.size() > room) {
    passed_ = true;
    if (!sink_) body_.append(piece.data(), static_cast<std::size_t>(room));
    received_ += room;
    return false;
  }
  received_ += piece.size();
  if (sink_) return sink_(piece);
  body_.append(piece.data(), piece.size());
  return true;
}

}  // namespace vq::net
