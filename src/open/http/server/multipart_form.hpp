#pragma once
// A multipart/form-data body read from memory: the boundary of the content type, then the parts
// in order, each with its field name, optional file name, content type and bytes.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vq::http {

// The plain-text reply text of a request that is not multipart/form-data with a boundary.
inline constexpr std::string_view kInvalidBoundaryMessage = "Invalid `boundary` for `multipart/form-data` request";

struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;  // "" when the part has none
  std::string_view data;     // into the body the parts were read from
};

struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data; boundary=..." content type; none otherwise.
std::optional<std::string> form_data_boundary(std::string_view content_type);
// Every part of the body; throws MultipartError when the body does not follow the format.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace vq::http
